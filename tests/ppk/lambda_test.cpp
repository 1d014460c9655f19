// LAMBDA: factorisation, decorrelation, search and the resolved integer vector with its ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "ppk/lambda.h"

namespace corvane::ppk {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

MatrixXd random_covariance(int n, std::mt19937& rng, double correlation) {
  std::normal_distribution<double> g(0.0, 1.0);
  // Strongly correlated like double differences of one epoch: a common part plus a small own part.
  MatrixXd B(n, n + 3);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n + 3; ++j) B(i, j) = g(rng);
  MatrixXd common = MatrixXd::Constant(n, n, correlation);
  return 0.02 * (B * B.transpose() / (n + 3)) + common + 0.01 * MatrixXd::Identity(n, n);
}

// Squared distance in the original space; Z is unimodular, so it equals the transformed one.
double sq_dist(const VectorXd& a, const VectorXd& a_hat, const MatrixXd& Qinv) {
  const VectorXd d = a - a_hat;
  return d.dot(Qinv * d);
}

TEST(Lambda, RoundsHalvesToEven) {
  const std::pair<double, double> cases[] = {
      {2.5, 2.0},   {3.5, 4.0},  {-2.5, -2.0}, {-3.5, -4.0}, {0.5, 0.0},
      {-0.5, -0.0}, {1.49, 1.0}, {1.51, 2.0},  {-7.2, -7.0}, {1e9 + 0.5, 1e9}};
  for (auto [x, want] : cases) EXPECT_EQ(_round_half_even(x), want) << x;
}

TEST(Lambda, SingleAmbiguityExample) {
  VectorXd a(1);
  a << 0.2;
  MatrixXd Q(1, 1);
  Q << 0.01;
  auto [cands, dists] = _search(MatrixXd::Identity(1, 1), Q.diagonal(), a, 2);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0](0), 0.0);
  EXPECT_EQ(cands[1](0), 1.0);
  EXPECT_NEAR(dists[0], 4.0, 1e-12);
  EXPECT_NEAR(dists[1], 64.0, 1e-12);
  auto r = lambda_resolve(a, Q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first(0), 0.0);
  EXPECT_NEAR(r->second, 16.0, 1e-9);
}

TEST(Lambda, ExactIntegerGivesInfiniteRatio) {
  VectorXd a(3);
  a << 3.0, -2.0, 7.0;
  MatrixXd Q(3, 3);
  Q << 0.04, 0.01, 0.0, 0.01, 0.05, 0.02, 0.0, 0.02, 0.06;
  auto r = lambda_resolve(a, Q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, a);
  EXPECT_EQ(r->second, std::numeric_limits<double>::infinity());
}

TEST(Lambda, UnusableInputsAreAbsent) {
  VectorXd a2(2);
  a2 << 0.3, 0.4;
  MatrixXd zero_var(2, 2);
  zero_var << 0.1, 0.0, 0.0, 0.0;
  MatrixXd neg_pivot(2, 2);
  neg_pivot << 1.0, 2.0, 2.0, 1.0;  // indefinite: the second pivot goes negative
  MatrixXd nan_q(2, 2);
  nan_q << 0.1, 0.0, 0.0, std::nan("");
  EXPECT_FALSE(lambda_resolve(VectorXd(0), MatrixXd(0, 0)));
  EXPECT_FALSE(lambda_resolve(a2, zero_var));
  EXPECT_FALSE(lambda_resolve(a2, neg_pivot));
  EXPECT_FALSE(lambda_resolve(a2, nan_q));
  EXPECT_FALSE(lambda_resolve(a2, MatrixXd::Identity(3, 3)));
  EXPECT_FALSE(_ltdl(zero_var));
}

TEST(Lambda, LtdlReproducesCovariance) {
  std::mt19937 rng(7);
  const MatrixXd Q = random_covariance(6, rng, 0.5);
  auto ld = _ltdl(Q);
  ASSERT_TRUE(ld);
  const MatrixXd& L = ld->first;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(L(i, i), 1.0);
    for (int j = i + 1; j < 6; ++j) EXPECT_EQ(L(i, j), 0.0);
  }
  const MatrixXd back = L.transpose() * ld->second.asDiagonal() * L;
  EXPECT_LT((back - Q).cwiseAbs().maxCoeff(), 1e-12);
}

// The decorrelated problem is the same problem: Z unimodular and Z^T Q Z = L^T D L.
TEST(Lambda, ReductionIsUnimodularAndDecorrelates) {
  std::mt19937 rng(11);
  const MatrixXd Q = random_covariance(8, rng, 2.0);
  auto ld = _ltdl(Q);
  ASSERT_TRUE(ld);
  auto [Z, L, D] = _reduction(ld->first, ld->second);
  EXPECT_EQ(Z, Z.array().round().matrix());
  EXPECT_NEAR(std::fabs(Z.determinant()), 1.0, 1e-9);
  const MatrixXd Qz = Z.transpose() * Q * Z;
  EXPECT_LT((L.transpose() * D.asDiagonal() * L - Qz).cwiseAbs().maxCoeff(), 1e-9);
  // Decorrelation shrinks the largest correlation coefficient.
  auto max_corr = [](const MatrixXd& M) {
    double m = 0.0;
    for (int i = 0; i < M.rows(); ++i)
      for (int j = 0; j < i; ++j)
        m = std::max(m, std::fabs(M(i, j)) / std::sqrt(M(i, i) * M(j, j)));
    return m;
  };
  EXPECT_LT(max_corr(Qz), max_corr(Q));
}

// Two strongly correlated ambiguities: the answer is integer and matches an exhaustive search.
TEST(Lambda, CorrelatedPairMatchesExhaustiveSearch) {
  VectorXd a(2);
  a << 1.43, -2.61;
  MatrixXd Q(2, 2);
  Q << 4.0, 3.99, 3.99, 4.0;
  auto r = lambda_resolve(a, Q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, r->first.array().round().matrix());
  const MatrixXd Qi = Q.inverse();
  double best = 1e300, second = 1e300;
  VectorXd best_v(2);
  for (int x = -40; x <= 40; ++x)
    for (int y = -40; y <= 40; ++y) {
      VectorXd v(2);
      v << x, y;
      const double d = sq_dist(v, a, Qi);
      if (d < best) {
        second = best;
        best = d;
        best_v = v;
      } else if (d < second) {
        second = d;
      }
    }
  EXPECT_EQ(r->first, best_v);
  EXPECT_NEAR(r->second, second / best, 1e-6 * second / best);
}

// Random realistic problems of several sizes: the best vector and the ratio agree with distances
// computed directly in the original space around the answer.
TEST(Lambda, RandomProblemsAgreeWithDirectDistances) {
  std::mt19937 rng(2024);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int n : {3, 5, 8, 14}) {
    for (int trial = 0; trial < 5; ++trial) {
      const MatrixXd Q = random_covariance(n, rng, 1.0);
      VectorXd truth(n);
      for (int i = 0; i < n; ++i) truth(i) = std::round(20.0 * g(rng));
      const VectorXd noise = Q.llt().matrixL() * VectorXd::NullaryExpr(n, [&] { return g(rng); });
      const VectorXd a = truth + noise;
      auto r = lambda_resolve(a, Q, 3);
      ASSERT_TRUE(r) << n;
      const MatrixXd Qi = Q.inverse();
      const double d_best = sq_dist(r->first, a, Qi);
      // No unit step in any single coordinate, nor in a pair, does better.
      for (int i = 0; i < n; ++i)
        for (int s : {-1, 1}) {
          VectorXd v = r->first;
          v(i) += s;
          EXPECT_GE(sq_dist(v, a, Qi), d_best - 1e-9);
          for (int j = i + 1; j < n; ++j) {
            VectorXd w = v;
            w(j) += s;
            EXPECT_GE(sq_dist(w, a, Qi), d_best - 1e-9);
            w(j) -= 2 * s;
            EXPECT_GE(sq_dist(w, a, Qi), d_best - 1e-9);
          }
        }
      EXPECT_GE(r->second, 1.0);
    }
  }
}

TEST(Lambda, SearchListsCandidatesBestFirst) {
  VectorXd zh(3);
  zh << 0.4, -1.3, 2.45;
  const VectorXd D = VectorXd::Constant(3, 0.1);
  auto [cands, dists] = _search(MatrixXd::Identity(3, 3), D, zh, 5);
  ASSERT_EQ(cands.size(), 5u);
  for (std::size_t i = 1; i < dists.size(); ++i) EXPECT_LE(dists[i - 1], dists[i]);
  VectorXd want(3);
  want << 0.0, -1.0, 2.0;
  EXPECT_EQ(cands[0], want);
  EXPECT_NEAR(dists[0], (0.16 + 0.09 + 0.2025) / 0.1, 1e-12);
}

// The node budget: a loose float set (tens of cycles) needs a long search; stopped early the
// result says so, and with room to finish it is the full search's result.
TEST(Lambda, SearchBudgetIsReportedAndDoesNotChangeAFinishedSearch) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-30.0, 30.0);
  const int n = 8;
  const MatrixXd Q = 400.0 * MatrixXd::Identity(n, n) + random_covariance(n, rng, 50.0);
  VectorXd a(n);
  for (int i = 0; i < n; ++i) a[i] = u(rng);
  LambdaWorkspace full, cut;
  const auto r_full = lambda_resolve_into(a, Q, 2, full);
  ASSERT_TRUE(r_full);
  EXPECT_TRUE(full.complete);
  ASSERT_GT(full.search_nodes, 50);

  const auto r_cut = lambda_resolve_into(a, Q, 2, cut, 50);
  ASSERT_TRUE(r_cut);
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.search_nodes, 50);

  LambdaWorkspace roomy;
  const auto r_roomy = lambda_resolve_into(a, Q, 2, roomy, full.search_nodes + 1);
  ASSERT_TRUE(r_roomy);
  EXPECT_TRUE(roomy.complete);
  EXPECT_EQ(*r_roomy, *r_full);
  for (int i = 0; i < n; ++i) EXPECT_EQ(roomy.best[i], full.best[i]) << i;
}

}  // namespace
}  // namespace corvane::ppk
