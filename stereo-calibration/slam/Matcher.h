// Pairs the points of two lists by their 64-byte descriptors inside a search window, filters
// the couples by the median displacement of their neighbours, chains and merges couple lists,
// and measures their agreement with a homography.
#pragma once

#include <cstddef>
#include <vector>

#include "ListeCouplesPoints.h"
#include "ListePointsInteret.h"

class Matcher {
public:
    Matcher() = default;

    // Search extents in pixels (their low 16 bits, as signed numbers), the threshold factor of
    // the descriptor distance, the descriptor kind (stored only), the best-to-second ratio
    // test and at most one couple per point of list 2.
    void setParameters(int xRoi, int yRoi, float seuil, int descripteur, bool ambiguite,
                       bool unique);
    // The two point lists (not owned).
    void setListesPoints(ListePointsInteret* l1, ListePointsInteret* l2);
    // The output couple list (not owned).
    void setCouplePointsInteret(ListeCouplesPoints* c) { couples = c; }
    // Pyramid level: the search window is divided by 2^level.
    void setLevel(int l) { level = l; }
    // Stored only.
    void setNbBuckets(int x, int y);

    // Matches list 1 against list 2 with the upright descriptors into the couple list, which
    // is emptied first; returns the number of points of list 1 whose best candidate passed
    // the tests (with unique, a point that lost its candidate to a better one still counts).
    int apparier();
    // The same, the distance of two points being the smallest over their upright and oriented
    // descriptors.
    int apparierAvecInvarianceOrientation();
    // Removes the couples whose displacement differs by more than 4 pixels from the median
    // displacement of the couples within 50 pixels (itself included), and those with 3 such
    // neighbours or fewer; width and height are those of list 1's image.
    void filterMatchsMedian(int width, int height);
    // Chains a->b and b->c into a->c in the couple list (score: the larger of the two);
    // returns the number of couples.
    int propager(ListeCouplesPoints& ab, ListeCouplesPoints& bc);
    // Appends the couples of other that touch no point already paired in the couple list
    // (both refer to the same two point lists).
    void fusionnerAvec(ListeCouplesPoints& other);
    // Fraction of the couples that the homography H (3x3, row-major) maps within 2 pixels;
    // 1.0 without couples.
    double check(const double* H) const;

    // Largest accepted distance: seuil * 3 * 256, saturated to 16 bits.
    unsigned maxDistance() const;

    int getXRoi() const { return xRoi; }
    int getYRoi() const { return yRoi; }
    float getSeuil() const { return seuil; }
    int getDescripteur() const { return descripteur; }
    bool getAmbiguite() const { return ambiguite; }
    bool getUnique() const { return unique; }

protected:
    // The best and second-best candidate distances of one point. Candidates come in index
    // order; an equal distance keeps the earlier candidate as the best and becomes the second.
    struct Candidats {
        unsigned best = 65535;
        unsigned second = 65535;
        int bestIndex = -1;
        void proposer(unsigned d, int j)
        {
            if (d < best) {
                second = best;
                best = d;
                bestIndex = j;
            } else if (d < second) {
                second = d;
            }
        }
    };
    // The start of a matching run: the couple list emptied and pointed at the two lists, and
    // with unique the bits cleared. count1 and count2 are the points that couples can index
    // (the first 32768 of each list), maxDist the distance threshold, wx and wy the search
    // extents divided for the level.
    struct Debut {
        std::size_t count1;
        std::size_t count2;
        unsigned maxDist;
        int wx;
        int wy;
    };
    Debut commencerAppariement();
    // Records the accepted point i of list 1 with its best candidate bestIndex at distance
    // best: appended, or with unique, given to the first couple that holds bestIndex with a
    // worse score (nothing changes when there is none).
    void garderCouple(unsigned best, int i, int bestIndex);

    // The lists, the output and the settings, used by the matchers built on this one.
    ListePointsInteret* liste1 = nullptr;
    ListePointsInteret* _listePI2 = nullptr;
    ListeCouplesPoints* couples = nullptr;
    // One bit per point of list 2, set once it is paired (with unique).
    std::vector<bool> dejaApparie;
    int xRoi = 1000000;
    int yRoi = 1000000;
    float seuil = 1.4f;
    bool ambiguite = true;
    int descripteur = 4;
    bool unique = true;
    int level = 1;
    int nbBucketsX = 4;
    int nbBucketsY = 4;
    // Median buffers of the filter, kept between calls.
    std::vector<double> medX;
    std::vector<double> medY;

private:
    template <class Distance>
    int match(Distance distance);
};
