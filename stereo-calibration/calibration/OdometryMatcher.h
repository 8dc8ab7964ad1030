// Frame-to-frame tracking of interest points of one camera: points detected in each new image,
// the points of the previous image followed into it by pyramidal Lucas-Kanade optical flow, and
// the tracks returned as calibration couples (previous position left, tracked position right),
// cleaned by a median-displacement filter and a RANSAC fundamental-matrix filter.
//
// Motion it follows: up to about 10 pixels between two images, in any direction and at any image
// size (measured on textured images from 320 x 240 to 1280 x 960; the flow window grows with the
// image, but the three pyramid levels of the flow reach no further). From about 12 pixels on,
// the flow lands groups of neighbouring points on one false position: their displacements agree
// with one another, so the median filter (which compares a track with its neighbours) keeps
// them, and the fundamental filter keeps those lying along their epipolar lines, which for a
// uniform motion is the motion's own direction. Such tracks come out valid and selected; give
// the matcher images close enough in time.
#pragma once

#include <memory>
#include <vector>

#include "CalibCouple.h"
#include "ListePointsInteret.h"

class DetecteurFastHarris;

class OdometryMatcher {
public:
    // Smallest supported image: the median filter's cells are width / 38 - 1 pixels and the
    // flow window is (width / 20, height / 30) pixels, which must exceed 2 on each axis.
    static constexpr int kMinWidth = 76;
    static constexpr int kMinHeight = 90;
    // Point positions are 16-bit in the point lists.
    static constexpr int kMaxSide = 32767;

    // Images of width x height pixels. Builds the point lists and the edge-point detector;
    // silences the three loggers and leaves the process-wide SIMD flag at 0. A size outside
    // the supported range builds no detector: addImage then refuses every image.
    OdometryMatcher(int width, int height);
    ~OdometryMatcher();
    OdometryMatcher(const OdometryMatcher&) = delete;
    OdometryMatcher& operator=(const OdometryMatcher&) = delete;

    // True when the size given to the constructor can be tracked.
    bool isSupportedSize() const;

    // Bytes per pixel of the images given to addImage: 1 (grey), 3 or 4 (colour, channel 0
    // first); checked by addImage.
    void setBytesPerPixel(int bytes) { bytesPerPixel = bytes; }
    void setHistogramEqualization(bool on) { histogramEqualization = on; }
    // Refines the start and the tracked positions to sub-pixel corners.
    void setSubpixelRefinement(bool on) { cornerRefinement = on; }
    void setFundamentalFilter(bool on) { fundamentalFilter = on; }
    void setMedianFilter(bool on) { medianFilter = on; }
    // Stored and given to the detector's bucket selection.
    void setBucketSelection(bool on);
    // The calibration and general loggers get calibLevel, the timing logger chronoLevel.
    void setConsoleVerbosity(int calibLevel, int chronoLevel);

    // Makes the current image and its points the previous ones, converts the new image
    // (width x height pixels of bytes-per-pixel bytes, packed rows) and detects at most
    // maxPoints points in it. False, changing nothing, for a null image, an unsupported size
    // or bytes per pixel other than 1, 3 and 4.
    bool addImage(const unsigned char* image, int maxPoints);
    // Grey conversion of an image into the current grey image (the old one becomes the
    // previous one), then histogram equalisation when on. Nothing for an unsupported size.
    void prepareImages(const unsigned char* image);
    // Detection of at most maxPoints points of the current grey image into the current list
    // (nothing before the first image).
    void extrairePointsImages(int maxPoints);

    // Tracks the previous points into the current image and rebuilds the couples, then runs
    // the enabled filters. mask is null or width x height bytes (row-major); a track ending on
    // a zero byte is dropped. Returns the number of tracks kept, or the number of inliers when
    // the fundamental filter ran to its end. Without previous points the couples are cleared
    // and the result is 0.
    int Tracker(const unsigned char* mask);
    // Clears the selected flag of every couple whose displacement lies more than 3 pixels
    // from the median displacement of its neighbours (within width / 38 pixels), and of those
    // with 3 neighbours or fewer. Needs 100 couples; changes nothing on fewer.
    void filterMatchsMedian();
    // RANSAC fundamental matrix of the selected couples (2 pixels, confidence 0.989999); the
    // valid flag of each becomes whether it is an inlier and n their number. False, changing
    // nothing, with 9 selected couples or fewer, or when no matrix was found.
    bool filterCouplesByFundamental(int& n);

    // The couples with valid and selected set, in list order; n receives their number. The
    // buffer is owned by the matcher and stays valid until the next call.
    const CalibCouple* getMatchedPoints(unsigned& n);

    // The couples of the last Tracker call.
    const std::vector<CalibCouple>& getCouples() const { return couples; }
    // Replaces the couples (for running the filters on couples made elsewhere).
    void setCouples(const std::vector<CalibCouple>& c) { couples = c; }
    const ListePointsInteret& getPreviousList() const { return *previousList; }
    const ListePointsInteret& getCurrentList() const { return *currentList; }
    // The positions reached by the tracks kept by the last Tracker call.
    const ListePointsInteret& getTrackedList() const { return *trackedList; }
    // The matrix of the last successful fundamental filter, column-major.
    const double* getFundamentalMatrix() const { return fundamental; }
    // For every track kept by the last Tracker call, its index at its truncated tracked
    // position; 0 elsewhere. Empty before the first image.
    const std::vector<double>& getIndexMap() const { return indexMap; }
    // The current grey image (width x height bytes); empty before the first image.
    const std::vector<unsigned char>& getCurrentGrey() const { return currentGrey; }

private:
    std::unique_ptr<ListePointsInteret> previousList;
    std::unique_ptr<ListePointsInteret> currentList;
    std::unique_ptr<ListePointsInteret> trackedList;
    std::vector<CalibCouple> couples;
    std::unique_ptr<DetecteurFastHarris> detector;
    int width;
    int height;
    std::vector<unsigned char> currentGrey;
    std::vector<unsigned char> previousGrey;
    int bytesPerPixel = 3;
    int greySize = 0;
    // Its size is its capacity; it only grows.
    std::vector<CalibCouple> exportBuffer;
    bool histogramEqualization = true;
    bool bucketSelection = true;
    bool cornerRefinement = false;
    bool fundamentalFilter = true;
    bool medianFilter = true;
    double fundamental[9] = {};
    // Grown to the largest neighbourhood met.
    std::vector<double> medianX;
    std::vector<double> medianY;
    std::vector<double> indexMap;
};
