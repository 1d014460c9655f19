// Integer ambiguity resolution by the LAMBDA method: LtDL factorisation of the float ambiguity
// covariance, integer decorrelation (Z-transformation) and a depth-first integer least-squares
// search in a shrinking ellipsoid.
//
// Units: ambiguities in cycles, covariance in cycles^2. Rounding to an integer always means to the
// nearest integer with exact halves going to the even one. Bad input (empty vector, covariance that
// is not positive definite, non-finite values) gives an absent result; nothing throws.
// Pure functions without shared state: safe from any thread.
#pragma once

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace corvane::ppk {

// Storage of lambda_resolve_into, kept by the caller across calls: it only grows, so repeated
// calls of similar size allocate nothing. One workspace per thread.
struct LambdaWorkspace {
  int n = 0;                 // size of the last problem
  std::vector<double> best;  // the last result, first n values
  std::vector<double> A, L, D, Z, S, zhat, dist, zb, z, step, cand, cand_d;
  std::vector<int> lo, hi;  // rows of each column of Z outside which it holds only zeros
  struct Step {
    int i, j;  // j -= mu x i (columns of Z), or a swap of j and j + 1 when i < 0
    double mu;
  };
  std::vector<Step> steps;  // the Z-transformation, step by step
  int search_nodes = 0;     // nodes the last search visited
  bool complete = true;     // the last search ended by itself, not on its node budget
};

// Nodes a search visits at most unless told otherwise.
inline constexpr int LAMBDA_MAX_NODES = 200000;

// The same as lambda_resolve, into a reusable workspace: the best integer vector goes to
// ws.best (n values); returns the ratio, or absent. The search visits at most `max_nodes` nodes;
// when it stops there, ws.complete is false and the result is the best found so far, which need
// not be the best integer vector.
std::optional<double> lambda_resolve_into(const Eigen::Ref<const Eigen::VectorXd>& a_hat,
                                          const Eigen::Ref<const Eigen::MatrixXd>& Q, int ncands,
                                          LambdaWorkspace& ws, int max_nodes = LAMBDA_MAX_NODES);

// Best integer vector in the original ambiguity space and the ratio of the second-best to the best
// squared distance (+inf when the best distance is ~0 and a second exists, 1.0 with one candidate).
// Absent when n is 0 or the covariance cannot be used.
std::optional<std::pair<Eigen::VectorXd, double>> lambda_resolve(const Eigen::VectorXd& a_hat,
                                                                 const Eigen::MatrixXd& Q,
                                                                 int ncands = 2);

// Q = L^T diag(D) L with L unit lower-triangular. Absent on a non-positive (or non-finite) pivot.
std::optional<std::pair<Eigen::MatrixXd, Eigen::VectorXd>> _ltdl(const Eigen::MatrixXd& Q);

// Decorrelation: integer Gauss eliminations and symmetric permutations on (L, D). Returns
// (Z, L, D) with Z integer-valued and unimodular; the transformed ambiguities are Z^T a.
std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::VectorXd> _reduction(Eigen::MatrixXd L,
                                                                         Eigen::VectorXd D);

// The best m = max(2, ncands) integer vectors for the transformed float vector z_hat, with their
// squared distances, best first. Stops after LAMBDA_MAX_NODES nodes; when nothing was found it
// returns round(z_hat) with distance 0.
std::pair<std::vector<Eigen::VectorXd>, std::vector<double>> _search(const Eigen::MatrixXd& L,
                                                                     const Eigen::VectorXd& D,
                                                                     const Eigen::VectorXd& z_hat,
                                                                     int ncands = 2);

// Nearest integer, halves to even (2.5 -> 2, 3.5 -> 4, -2.5 -> -2).
double _round_half_even(double x);

}  // namespace corvane::ppk
