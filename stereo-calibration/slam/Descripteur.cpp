/*
 * Runs a derived descriptor over a point list: init with the stored image, upright descriptors of
 * the integer points unless oriented, oriented ones into each full record's block, then release.
 */
#include "Descripteur.h"

int Descripteur::computeDescriptors(ListePointsInteret* liste, bool oriented)
{
    if (!liste || !_image) return 0;
    init(_image, _width, _height);
    if (!oriented)
        for (PointXYDesc& p : liste->lstXYDesc) computeDescriptor(p.x, p.y, p.desc, 0);
    for (PointInteret* record : liste->points) {
        // Slots without a record are skipped.
        if (!record || record->nbOrientations == 0) continue;
        uchar* block = record->ensureOrientedDescriptors();
        // Slot 0 is upright, so the oriented descriptors start at orientation + 1.
        const int n = std::min<int>(record->nbOrientations - 1, PointInteret::kMaxOrientations - 1);
        computeDescriptor(record->x, record->y, record->scale, n, record->orientation + 1, block,
                          0);
    }
    release();
    return static_cast<int>(liste->lstXYDesc.size());
}
