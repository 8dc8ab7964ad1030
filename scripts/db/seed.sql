-- Seed of the test factory database (run by scripts/db/server as the server's root).
-- halvorna_orvikdb: the factory table, one row per serial number, plus the cases the tests use:
--   12345  every column set; 2K_dist_k1_right = 0 (the right k1 takes the left one), 2K_dist_k2_right = 0
--   33333  every calibration column NULL
--   44444  two rows; the first (lower id) has baseline 44.5, the second 99.5
--   0, -7  rows that the installer must never query (serial numbers 0 and below are refused)
-- orvik_partial: a calibration_table that lacks most columns and holds one non-numeric column.
-- orvik_notable: a database without calibration_table.

CREATE DATABASE halvorna_orvikdb;
USE halvorna_orvikdb;

CREATE TABLE calibration_table (
  `id` INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  `serial_number` INT NOT NULL,
  `baseline` FLOAT,
  `2K_convergence` FLOAT,
  `FHD_convergence` FLOAT,
  `HD_convergence` FLOAT,
  `VGA_convergence` FLOAT,
  `2K_dist` FLOAT,
  `2K_dist_k1_right` FLOAT,
  `2K_dist_k2` FLOAT,
  `2K_dist_k2_right` FLOAT,
  `FHD_dist` FLOAT,
  `FHD_dist_k1_right` FLOAT,
  `FHD_dist_k2` FLOAT,
  `FHD_dist_k2_right` FLOAT,
  `HD_dist` FLOAT,
  `HD_dist_k1_right` FLOAT,
  `HD_dist_k2` FLOAT,
  `HD_dist_k2_right` FLOAT,
  `VGA_dist` FLOAT,
  `VGA_dist_k1_right` FLOAT,
  `VGA_dist_k2` FLOAT,
  `VGA_dist_k2_right` FLOAT,
  `2K_fx_left` FLOAT,
  `2K_fy_left` FLOAT,
  `2K_cx_left` FLOAT,
  `2K_cy_left` FLOAT,
  `2K_fx_right` FLOAT,
  `2K_fy_right` FLOAT,
  `2K_cx_right` FLOAT,
  `2K_cy_right` FLOAT,
  `FHD_fx_left` FLOAT,
  `FHD_fy_left` FLOAT,
  `FHD_cx_left` FLOAT,
  `FHD_cy_left` FLOAT,
  `FHD_fx_right` FLOAT,
  `FHD_fy_right` FLOAT,
  `FHD_cx_right` FLOAT,
  `FHD_cy_right` FLOAT,
  `HD_fx_left` FLOAT,
  `HD_fy_left` FLOAT,
  `HD_cx_left` FLOAT,
  `HD_cy_left` FLOAT,
  `HD_fx_right` FLOAT,
  `HD_fy_right` FLOAT,
  `HD_cx_right` FLOAT,
  `HD_cy_right` FLOAT,
  `VGA_fx_left` FLOAT,
  `VGA_fy_left` FLOAT,
  `VGA_cx_left` FLOAT,
  `VGA_cy_left` FLOAT,
  `VGA_fx_right` FLOAT,
  `VGA_fy_right` FLOAT,
  `VGA_cx_right` FLOAT,
  `VGA_cy_right` FLOAT,
  `2K_Rx` FLOAT,
  `2K_Rz` FLOAT,
  `FHD_Rx` FLOAT,
  `FHD_Rz` FLOAT,
  `HD_Rx` FLOAT,
  `HD_Rz` FLOAT,
  `VGA_Rx` FLOAT,
  `VGA_Rz` FLOAT
) ENGINE=InnoDB;

INSERT INTO calibration_table SET `serial_number` = 12345,
  `baseline` = 119.875,
  `2K_convergence` = 0.0011, `FHD_convergence` = 0.0012, `HD_convergence` = 0.0013, `VGA_convergence` = 0.0014,
  `2K_dist` = -0.171, `2K_dist_k1_right` = 0, `2K_dist_k2` = 0.0271, `2K_dist_k2_right` = 0,
  `FHD_dist` = -0.172, `FHD_dist_k1_right` = -0.162, `FHD_dist_k2` = 0.0272, `FHD_dist_k2_right` = 0.0282,
  `HD_dist` = -0.173, `HD_dist_k1_right` = -0.163, `HD_dist_k2` = 0.0273, `HD_dist_k2_right` = 0.0283,
  `VGA_dist` = -0.174, `VGA_dist_k1_right` = -0.164, `VGA_dist_k2` = 0.0274, `VGA_dist_k2_right` = 0.0284,
  `2K_fx_left` = 1400.5, `2K_fy_left` = 1400.75, `2K_cx_left` = 1104.5, `2K_cy_left` = 621.25,
  `2K_fx_right` = 1398.5, `2K_fy_right` = 1398.75, `2K_cx_right` = 1103.5, `2K_cy_right` = 620.75,
  `FHD_fx_left` = 1401.5, `FHD_fy_left` = 1401.75, `FHD_cx_left` = 960.5, `FHD_cy_left` = 540.25,
  `FHD_fx_right` = 1399.5, `FHD_fy_right` = 1399.75, `FHD_cx_right` = 959.5, `FHD_cy_right` = 539.75,
  `HD_fx_left` = 700.25, `HD_fy_left` = 700.75, `HD_cx_left` = 640.5, `HD_cy_left` = 360.25,
  `HD_fx_right` = 699.25, `HD_fy_right` = 699.75, `HD_cx_right` = 639.5, `HD_cy_right` = 359.75,
  `VGA_fx_left` = 350.125, `VGA_fy_left` = 350.375, `VGA_cx_left` = 320.5, `VGA_cy_left` = 240.25,
  `VGA_fx_right` = 349.125, `VGA_fy_right` = 349.375, `VGA_cx_right` = 319.5, `VGA_cy_right` = 239.75,
  `2K_Rx` = 0.0021, `2K_Rz` = -0.0031, `FHD_Rx` = 0.0022, `FHD_Rz` = -0.0032,
  `HD_Rx` = 0.0023, `HD_Rz` = -0.0033, `VGA_Rx` = 0.0024, `VGA_Rz` = -0.0034;

INSERT INTO calibration_table SET `serial_number` = 33333;

INSERT INTO calibration_table SET `serial_number` = 44444, `baseline` = 44.5, `2K_fx_left` = 1444.5;
INSERT INTO calibration_table SET `serial_number` = 44444, `baseline` = 99.5, `2K_fx_left` = 1999.5;

INSERT INTO calibration_table SET `serial_number` = 0, `baseline` = 1.5;
INSERT INTO calibration_table SET `serial_number` = -7, `baseline` = 7.5;

CREATE DATABASE orvik_partial;
USE orvik_partial;

CREATE TABLE calibration_table (
  `id` INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  `serial_number` INT NOT NULL,
  `baseline` FLOAT,
  `2K_dist` FLOAT,
  `2K_fx_left` FLOAT,
  `FHD_fx_left` VARCHAR(16),
  `VGA_Rz` FLOAT
) ENGINE=InnoDB;

INSERT INTO calibration_table SET `serial_number` = 12345, `baseline` = 63.5, `2K_dist` = -0.17,
  `2K_fx_left` = 1400.5, `FHD_fx_left` = 'n/a', `VGA_Rz` = 0.25;

CREATE DATABASE orvik_notable;
