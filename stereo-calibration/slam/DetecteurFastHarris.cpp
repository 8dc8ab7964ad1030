/*
 * Corners are found by one fixed pipeline of images allocated at construction: the input is
 * smoothed along both axes with Smooth121, differentiated with Gradient_101, and the three
 * gradient products are smoothed. The Harris response of those products is thresholded into
 * local-maximum candidates, and the base class then selects them with or without the grid.
 */
#include "DetecteurFastHarris.h"

#include "KqAssert.h"

DetecteurFastHarris::DetecteurFastHarris(int w, int h, unsigned threshold, uchar* mask)
    : response(w, h),
      Ixx(w, h),
      Iyy(w, h),
      Ixy(w, h),
      scratch(w, h),
      lisseH(w, h),
      lisse(w, h),
      gradX(w, h),
      gradY(w, h),
      maskHeight(h)
{
    response.threshold = threshold;
    response.mask = mask;
    response.maskStride = w;
    MSetWithMmxSseUse(2);
}

void DetecteurFastHarris::smoothProduct(MSignedShortImage& p)
{
    // Each axis runs one pass into scratch and one back into p, so p holds the smoothed product
    // after the axis-0 pair.
    scratch.Smooth121_norm(1, p, 0);
    p.Smooth121_norm(1, scratch, 1);
    scratch.Smooth121_norm(0, p, 0);
    p.Smooth121_norm(0, scratch, 1);
}

int DetecteurFastHarris::extractInterestPoints()
{
    if (!image || width <= 0 || height <= 0) return 0;
    // The mask covers the size the detector was built for.
    KQ_ASSERT_TEXT(!response.mask || (width <= response.maskStride && height <= maskHeight),
                   "mask covers the image");
    const MCharImage input = MCharImage::borrow(image, width, height);
    lisseH.Smooth121(0, input);
    lisse.Smooth121(1, lisseH);
    gradY.Gradient_101(1, lisse);
    gradX.Gradient_101(0, lisse);
    Ixx.CharProduct(gradX, gradX);
    Iyy.CharProduct(gradY, gradY);
    Ixy.CharProduct(gradX, gradY);
    smoothProduct(Ixx);
    smoothProduct(Iyy);
    smoothProduct(Ixy);
    response.calculeHarris(Ixx, Iyy, Ixy, negate);
    // The candidates go to the base class, which sorts them and fills the output list.
    response.extraitMaximaLocaux(candidates, static_cast<float>(response.threshold));
    return selectBestInterestPoints(buckets);
}
