// Levenberg-Marquardt least squares shared by every estimator of the self-calibration: the
// residual functor base and the driver over Eigen's solver (non-linear optimisation module) and
// its forward-difference Jacobian (numerical differentiation module).
//
// Each estimator derives its functor from Optimization::Functor<double>, sets inputs (number of
// parameters) and values (number of residuals) in its constructor, and provides
//     int operator()(const InputType& x, ValueType& residuals) const
// which fills every residual and returns 1. The estimator wraps the functor in
// Eigen::NumericalDiff<F> (forward differences, step parameter 0) and runs doLevenberg on it.
//
// A fit fails when the solver refuses its input (fewer residuals than parameters, no parameter),
// when the functor asks to stop, or when the residuals or the solution are not finite. A failed
// fit leaves the caller's parameters exactly as they were.
#pragma once

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/QR>
#include <cmath>
#include <limits>
#include <unsupported/Eigen/NonLinearOptimization>
#include <unsupported/Eigen/NumericalDiff>
#include <vector>

#include "CalibCouple.h"
#include "KqAssert.h"
#include "SplitCout.h"

namespace Optimization {

// Status returned by the solver overload of doLevenberg when the residuals at the start or the
// solution are not finite (one past the solver's own statuses, 0 to 9).
constexpr int NonFiniteResult = 10;

// True for the statuses of a failed fit (see above); the parameters were restored.
inline bool isFailedFit(int status)
{
    return status == Eigen::LevenbergMarquardtSpace::ImproperInputParameters ||
           status == Eigen::LevenbergMarquardtSpace::UserAsked || status == NonFiniteResult;
}

// Base of the residual functors: the type names the solver requires and the two sizes.
template <typename ScalarT>
struct Functor {
    typedef ScalarT Scalar;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    typedef Eigen::Matrix<Scalar, InputsAtCompileTime, 1> InputType;
    typedef Eigen::Matrix<Scalar, ValuesAtCompileTime, 1> ValueType;
    typedef Eigen::Matrix<Scalar, ValuesAtCompileTime, InputsAtCompileTime> JacobianType;

    Functor() : m_inputs(0), m_values(0) {}
    Functor(int inputs, int values) : m_inputs(inputs), m_values(values) {}

    // Number of parameters and of residuals.
    int inputs() const { return m_inputs; }
    int values() const { return m_values; }

    int m_inputs;
    int m_values;
};

namespace detail {

template <typename Vector>
void traceVector(const char* title, const Vector& x)
{
    SplitCout& log = getCalibLogFile();
    if (log.getLevel() > 4) log << title;
    if (log.getLevel() > 4) log << x << "\n";
}

// Root mean square of the solver's final residuals, |r| / sqrt(m).
template <typename Solver>
double residualRms(const Solver& lm)
{
    return lm.fvec.norm() / std::sqrt(static_cast<double>(lm.fvec.size()));
}

}  // namespace detail

// Runs the solver from x for at most maxIter steps (at least one), leaves the solution in x and
// returns the solver's final status: Running (-1) when maxIter stopped it, 1 to 8 when it
// stopped itself (5: its evaluation limit, maxfev). A failed fit (see above) makes no step or
// discards it, restores x and returns ImproperInputParameters (0), UserAsked (9) or
// NonFiniteResult. At calibration log level 5 or more it traces the initial and final x.
template <typename F>
int doLevenberg(Eigen::LevenbergMarquardt<F>& lm, typename F::InputType& x, int maxIter)
{
    namespace lms = Eigen::LevenbergMarquardtSpace;
    SplitCout& log = getCalibLogFile();
    if (log.getLevel() > 4) log << "Levenberg:\n";
    detail::traceVector("\tInitial value:\n", x);

    const typename F::InputType start = x;
    int status = lm.minimizeInit(x);
    if (status == lms::NotStarted && !lm.fvec.allFinite()) status = NonFiniteResult;
    if (status == lms::NotStarted) {
        int steps = 0;
        do {
            status = lm.minimizeOneStep(x);
            ++steps;
        } while (status == lms::Running && steps < maxIter);
        if (!x.allFinite() || !lm.fvec.allFinite()) status = NonFiniteResult;
    }
    if (isFailedFit(status)) x = start;

    detail::traceVector("\tResults:\n", x);
    return status;
}

// Runs the solver with its default settings (factor 100, maxfev 400, ftol = xtol = 2^-26,
// gtol 0) and returns the root mean square of the final residuals; -1.0 when the solver stopped
// on its evaluation limit (x then holds the last accepted parameters) or the fit failed (x
// unchanged).
template <typename F>
double doLevenberg(F& functor, typename F::InputType& x, int maxIter)
{
    Eigen::LevenbergMarquardt<F> lm(functor);
    const int status = doLevenberg(lm, x, maxIter);
    if (isFailedFit(status) || status == Eigen::LevenbergMarquardtSpace::TooManyFunctionEvaluation)
        return -1.0;
    return detail::residualRms(lm);
}

// The same run; returns the root mean square of the final residuals whatever the solver's
// stopping reason, or -1.0 for a failed fit (x unchanged, covariance all 0). covariance (n x n)
// is (J^T J)^-1 of the functor's Jacobian J at the solution, taken over the parameters whose
// Jacobian column is not zero and placed in the caller's parameter order. A parameter whose
// column is exactly zero enters no residual: nothing is known of it, so its variance is
// +infinity and its covariances 0 (an estimator reports its fixed parameters as it chooses).
// Parameters that the residuals cannot separate get the pseudo-inverse.
template <typename F>
double doLevenberg(F& functor, typename F::InputType& x, Eigen::MatrixXd& covariance, int maxIter)
{
    Eigen::LevenbergMarquardt<F> lm(functor);
    const int status = doLevenberg(lm, x, maxIter);
    const Eigen::Index n = x.size();
    covariance = Eigen::MatrixXd::Zero(n, n);
    if (isFailedFit(status)) return -1.0;

    typename F::JacobianType jacobian(functor.values(), n);
    functor.df(x, jacobian);
    std::vector<Eigen::Index> free;
    for (Eigen::Index j = 0; j < n; ++j)
        if ((jacobian.col(j).array() != 0.0).any()) free.push_back(j);
    const Eigen::Index k = static_cast<Eigen::Index>(free.size());
    covariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
    if (k > 0) {
        Eigen::MatrixXd reduced(jacobian.rows(), k);
        for (Eigen::Index c = 0; c < k; ++c) reduced.col(c) = jacobian.col(free[c]);
        const Eigen::MatrixXd normal = reduced.transpose() * reduced;
        Eigen::MatrixXd inverse;
        if (Eigen::FullPivLU<Eigen::MatrixXd>(normal).isInvertible())
            inverse = normal.partialPivLu().inverse();
        else
            inverse = normal.completeOrthogonalDecomposition().pseudoInverse();
        for (Eigen::Index r = 0; r < k; ++r)
            for (Eigen::Index c = 0; c < k; ++c) covariance(free[r], free[c]) = inverse(r, c);
    }
    return detail::residualRms(lm);
}

// ---- Estimators on calibration couples ----
//
// An estimator of the self-calibration fits a parameter vector to the couples that are both
// selected and valid (the used couples); every other couple keeps its residual slot at 0. Its
// functor derives from CoupleFunctor and gives one residual per couple (plus any extra ones of
// its own); the estimator derives from CoupleEstimator and refuses a run whose used residuals are
// fewer than its free parameters, which would report as known what nothing constrains.

// Number of couples that enter the residuals: those both selected and valid.
inline int usedCouples(const std::vector<CalibCouple>& couples)
{
    int n = 0;
    for (const CalibCouple& c : couples)
        if (c.selected && c.valid) ++n;
    return n;
}

// Functor base with the couple list: values = one per couple plus extraValues.
struct CoupleFunctor : Functor<double> {
    CoupleFunctor(std::vector<CalibCouple>* couples, int inputs, int extraValues)
        : Functor<double>(inputs, static_cast<int>(couples->size()) + extraValues),
          _lstCouples(couples)
    {
    }

    // r[i] = residual(couple i) for every used couple, 0 for the others; a used contour couple
    // is a contract violation.
    template <typename Residual>
    void coupleResiduals(ValueType& r, Residual residual) const
    {
        const std::size_t n = _lstCouples->size();
        for (std::size_t i = 0; i < n; ++i) {
            const CalibCouple& couple = (*_lstCouples)[i];
            r[i] = 0.0;
            if (!(couple.selected && couple.valid)) continue;
            KQ_ASSERT_TEXT(!couple.contour, "! _lstCouples->at(i).contour");
            r[i] = residual(couple);
        }
    }

    std::vector<CalibCouple>* _lstCouples;
};

// Estimator base with the couple list, not owned; set before every run.
struct CoupleEstimator {
    // True when the list is set and its used couples, plus extraResiduals, are at least
    // freeParameters.
    bool enoughResiduals(int freeParameters, int extraResiduals = 0) const
    {
        return _lstCouples && usedCouples(*_lstCouples) + extraResiduals >= freeParameters;
    }

    // The couple list of the next runs, or nullptr for none.
    void setCouples(std::vector<CalibCouple>* couples) { _lstCouples = couples; }

    std::vector<CalibCouple>* _lstCouples = nullptr;
};

}  // namespace Optimization
