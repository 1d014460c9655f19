#include "ppk/lambda.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/LU>

namespace corvane::ppk {

namespace {

constexpr int kMaxSearchIterations = 200000;
constexpr double kInitialBound = 1e18;

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

inline double sign_of(double x) {
  return x > 0.0 ? 1.0 : -1.0;
}

}  // namespace

double _round_half_even(double x) {
  double r = std::round(x);  // halves away from zero
  if (std::fabs(r - x) == 0.5) r = 2.0 * std::round(0.5 * x);
  return r;
}

std::optional<std::pair<Eigen::MatrixXd, Eigen::VectorXd>> _ltdl(const Eigen::MatrixXd& Q) {
  const Eigen::Index n = Q.rows();
  if (Q.cols() != n) return std::nullopt;
  Eigen::MatrixXd A = Q;
  Eigen::MatrixXd L = Eigen::MatrixXd::Zero(n, n);
  Eigen::VectorXd D(n);
  for (Eigen::Index i = n - 1; i >= 0; --i) {
    D(i) = A(i, i);
    // Also refuses NaN: the comparison with a NaN pivot is false.
    if (!(D(i) > 0.0) || !std::isfinite(D(i))) return std::nullopt;
    const double s = std::sqrt(D(i));
    for (Eigen::Index c = 0; c <= i; ++c) L(i, c) = A(i, c) / s;
    for (Eigen::Index j = 0; j < i; ++j) {
      const double lij = L(i, j);
      for (Eigen::Index c = 0; c <= j; ++c) A(j, c) -= L(i, c) * lij;
    }
    const double lii = L(i, i);
    for (Eigen::Index c = 0; c <= i; ++c) L(i, c) /= lii;
  }
  return std::make_pair(std::move(L), std::move(D));
}

std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::VectorXd> _reduction(Eigen::MatrixXd L,
                                                                         Eigen::VectorXd D) {
  const Eigen::Index n = D.size();
  Eigen::MatrixXd Z = Eigen::MatrixXd::Identity(n, n);
  Eigen::Index j = n - 2;
  Eigen::Index k = n - 2;
  // Plain scalar loops in a fixed order: the results must not depend on vectorised evaluation.
  while (j >= 0) {
    if (j <= k) {
      for (Eigen::Index i = j + 1; i < n; ++i) {
        const double mu = _round_half_even(L(i, j));
        if (mu != 0.0) {
          for (Eigen::Index r = i; r < n; ++r) L(r, j) -= mu * L(r, i);
          for (Eigen::Index c = 0; c < n; ++c) Z(c, j) -= mu * Z(c, i);
        }
      }
    }
    const double l = L(j + 1, j);
    const double delta = D(j) + l * l * D(j + 1);
    if (delta + 1e-12 < D(j + 1)) {
      const double eta = D(j) / delta;
      const double lambda = D(j + 1) * l / delta;
      D(j) = eta * D(j + 1);
      D(j + 1) = delta;
      for (Eigen::Index a = 0; a < j; ++a) {
        const double a0 = L(j, a);
        const double a1 = L(j + 1, a);
        L(j, a) = -l * a0 + a1;
        L(j + 1, a) = eta * a0 + lambda * a1;
      }
      L(j + 1, j) = lambda;
      for (Eigen::Index r = j + 2; r < n; ++r) std::swap(L(r, j), L(r, j + 1));
      for (Eigen::Index c = 0; c < n; ++c) std::swap(Z(c, j), Z(c, j + 1));
      k = j;
      j = n - 2;
    } else {
      --j;
    }
  }
  return {std::move(Z), std::move(L), std::move(D)};
}

std::pair<std::vector<Eigen::VectorXd>, std::vector<double>> _search(const Eigen::MatrixXd& L,
                                                                     const Eigen::VectorXd& D,
                                                                     const Eigen::VectorXd& z_hat,
                                                                     int ncands) {
  const Eigen::Index n = z_hat.size();
  const std::size_t m = static_cast<std::size_t>(std::max(2, ncands));
  std::vector<Eigen::VectorXd> cand_z;
  std::vector<double> cand_d;
  if (n == 0) {
    cand_z.emplace_back(0);
    cand_d.push_back(0.0);
    return {std::move(cand_z), std::move(cand_d)};
  }
  cand_z.reserve(m + 1);
  cand_d.reserve(m + 1);

  double bound = kInitialBound;
  Eigen::VectorXd dist = Eigen::VectorXd::Zero(n + 1);
  Eigen::VectorXd zb(n), z(n), step(n);
  RowMatrix S = RowMatrix::Zero(n, n);

  Eigen::Index k = n - 1;
  zb(k) = z_hat(k);
  z(k) = _round_half_even(zb(k));
  step(k) = (zb(k) - z(k) >= 0.0) ? 1.0 : -1.0;

  for (int iter = 0; iter < kMaxSearchIterations; ++iter) {
    const double y = zb(k) - z(k);
    const double newdist = dist(k + 1) + y * y / D(k);
    if (newdist < bound) {
      if (k > 0) {
        dist(k) = newdist;
        const double dz = z(k) - zb(k);
        // Only the columns that later levels read (0 .. k-1) are formed.
        for (Eigen::Index c = 0; c < k; ++c) S(k - 1, c) = S(k, c) + dz * L(k, c);
        --k;
        zb(k) = z_hat(k) + S(k, k);
        z(k) = _round_half_even(zb(k));
        step(k) = (zb(k) - z(k) >= 0.0) ? 1.0 : -1.0;
      } else {
        // Insert after every candidate of equal or smaller distance (a stable sort of the list).
        std::size_t pos = cand_d.size();
        while (pos > 0 && cand_d[pos - 1] > newdist) --pos;
        cand_d.insert(cand_d.begin() + static_cast<std::ptrdiff_t>(pos), newdist);
        cand_z.insert(cand_z.begin() + static_cast<std::ptrdiff_t>(pos), z);
        if (cand_d.size() > m) {
          cand_d.pop_back();
          cand_z.pop_back();
        }
        if (cand_d.size() == m) bound = cand_d.back();
        z(0) += step(0);
        step(0) = -step(0) - sign_of(step(0));
      }
    } else {
      if (k == n - 1) break;
      ++k;
      z(k) += step(k);
      step(k) = -step(k) - sign_of(step(k));
    }
  }

  if (cand_d.empty()) {
    Eigen::VectorXd r(n);
    for (Eigen::Index i = 0; i < n; ++i) r(i) = _round_half_even(z_hat(i));
    cand_z.push_back(std::move(r));
    cand_d.push_back(0.0);
  }
  return {std::move(cand_z), std::move(cand_d)};
}

std::optional<std::pair<Eigen::VectorXd, double>> lambda_resolve(const Eigen::VectorXd& a_hat,
                                                                 const Eigen::MatrixXd& Q,
                                                                 int ncands) {
  const Eigen::Index n = a_hat.size();
  if (n == 0 || Q.rows() != n || Q.cols() != n) return std::nullopt;
  if (!a_hat.allFinite() || !Q.allFinite()) return std::nullopt;

  const Eigen::MatrixXd Qs = (Q + Q.transpose()) / 2.0;
  auto ld = _ltdl(Qs);
  if (!ld) return std::nullopt;
  auto [Z, L, D] = _reduction(std::move(ld->first), std::move(ld->second));
  const Eigen::VectorXd z_hat = Z.transpose() * a_hat;
  auto [cands, dists] = _search(L, D, z_hat, std::max(2, ncands));

  Eigen::FullPivLU<Eigen::MatrixXd> lu(Z.transpose());
  if (!lu.isInvertible()) return std::nullopt;
  Eigen::VectorXd best = lu.solve(cands.front());
  for (Eigen::Index i = 0; i < n; ++i) best(i) = _round_half_even(best(i));

  double ratio = 1.0;
  if (dists.size() >= 2) {
    const double s1 = dists[0];
    const double s2 = dists[1];
    ratio = s1 > 1e-12 ? s2 / s1 : std::numeric_limits<double>::infinity();
  }
  return std::make_pair(std::move(best), ratio);
}

}  // namespace corvane::ppk
