#include "ppk/lambda.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace corvane::ppk {

namespace {

constexpr double kInitialBound = 1e18;

inline double sign_of(double x) {
  return x > 0.0 ? 1.0 : -1.0;
}

// Grows a buffer to at least `size` values; never shrinks, so a reused workspace stops
// allocating once it has seen its largest problem.
inline double* grow(std::vector<double>& v, std::size_t size) {
  if (v.size() < size) v.resize(size);
  return v.data();
}

// Column-major n x n access.
struct Mat {
  double* p;
  int n;
  double& operator()(int r, int c) const { return p[static_cast<std::size_t>(c) * n + r]; }
};

// Q = L^T diag(D) L on a symmetric copy A (destroyed). The arithmetic on every element follows
// the row-by-row order from the last row up.
bool ltdl_kernel(Mat A, Mat L, double* D, int n) {
  for (int c = 0; c < n; ++c)
    for (int r = 0; r < n; ++r) L(r, c) = 0.0;
  for (int i = n - 1; i >= 0; --i) {
    D[i] = A(i, i);
    // Also refuses NaN: the comparison with a NaN pivot is false.
    if (!(D[i] > 0.0) || !std::isfinite(D[i])) return false;
    const double s = std::sqrt(D[i]);
    for (int c = 0; c <= i; ++c) L(i, c) = A(i, c) / s;
    for (int j = 0; j < i; ++j) {
      const double lij = L(i, j);
      for (int c = 0; c <= j; ++c) A(j, c) -= L(i, c) * lij;
    }
    const double lii = L(i, i);
    for (int c = 0; c <= i; ++c) L(i, c) /= lii;
  }
  return true;
}

// Decorrelation of (L, D) in place, Z from the identity. With a workspace, each column's span of
// possibly non-zero rows is tracked so that the column operations skip the rows that only hold
// zeros (which would stay unchanged), and the steps are logged for the way back.
void reduction_kernel(Mat L, double* D, Mat Z, int n, LambdaWorkspace* ws) {
  for (int c = 0; c < n; ++c)
    for (int r = 0; r < n; ++r) Z(r, c) = r == c ? 1.0 : 0.0;
  int* lo = nullptr;
  int* hi = nullptr;
  if (ws) {
    if (ws->lo.size() < static_cast<std::size_t>(n)) {
      ws->lo.resize(static_cast<std::size_t>(n));
      ws->hi.resize(static_cast<std::size_t>(n));
    }
    lo = ws->lo.data();
    hi = ws->hi.data();
    for (int c = 0; c < n; ++c) lo[c] = hi[c] = c;
    ws->steps.clear();
  }
  int j = n - 2;
  int k = n - 2;
  // Plain scalar loops in a fixed order: the results must not depend on vectorised evaluation.
  while (j >= 0) {
    if (j <= k) {
      for (int i = j + 1; i < n; ++i) {
        const double lij = L(i, j);
        // Anything within half a unit rounds to zero (halves go to the even zero).
        if (std::fabs(lij) <= 0.5) continue;
        const double mu = _round_half_even(lij);
        if (mu != 0.0) {
          for (int r = i; r < n; ++r) L(r, j) -= mu * L(r, i);
          if (ws) {
            for (int c = lo[i]; c <= hi[i]; ++c) Z(c, j) -= mu * Z(c, i);
            lo[j] = std::min(lo[j], lo[i]);
            hi[j] = std::max(hi[j], hi[i]);
            ws->steps.push_back({i, j, mu});
          } else {
            for (int c = 0; c < n; ++c) Z(c, j) -= mu * Z(c, i);
          }
        }
      }
    }
    const double l = L(j + 1, j);
    const double delta = D[j] + l * l * D[j + 1];
    if (delta + 1e-12 < D[j + 1]) {
      const double eta = D[j] / delta;
      const double lambda = D[j + 1] * l / delta;
      D[j] = eta * D[j + 1];
      D[j + 1] = delta;
      for (int a = 0; a < j; ++a) {
        const double a0 = L(j, a);
        const double a1 = L(j + 1, a);
        L(j, a) = -l * a0 + a1;
        L(j + 1, a) = eta * a0 + lambda * a1;
      }
      L(j + 1, j) = lambda;
      for (int r = j + 2; r < n; ++r) std::swap(L(r, j), L(r, j + 1));
      if (ws) {
        const int from = std::min(lo[j], lo[j + 1]);
        const int to = std::max(hi[j], hi[j + 1]);
        for (int c = from; c <= to; ++c) std::swap(Z(c, j), Z(c, j + 1));
        std::swap(lo[j], lo[j + 1]);
        std::swap(hi[j], hi[j + 1]);
        ws->steps.push_back({-1, j, 0.0});
      } else {
        for (int c = 0; c < n; ++c) std::swap(Z(c, j), Z(c, j + 1));
      }
      // Restart from the bottom. The levels above j + 1 saw neither an elimination nor a change
      // of their column or pivots since their last test failed, so going through them again
      // would change nothing: the restart resumes at j + 1.
      k = j;
      j = std::min(j + 1, n - 2);
    } else {
      --j;
    }
  }
}

// Depth-first search; candidates (column-major, n x count) and their distances, best first.
// Returns the number of candidates (at least one).
int search_kernel(Mat L, const double* D, const double* z_hat, int n, int m, LambdaWorkspace& ws,
                  int max_nodes) {
  double* dist = grow(ws.dist, static_cast<std::size_t>(n) + 1);
  double* zb = grow(ws.zb, static_cast<std::size_t>(n));
  double* z = grow(ws.z, static_cast<std::size_t>(n));
  double* step = grow(ws.step, static_cast<std::size_t>(n));
  double* cand = grow(ws.cand, static_cast<std::size_t>(n) * (m + 1));
  double* cand_d = grow(ws.cand_d, static_cast<std::size_t>(m) + 1);
  // Row-major S: a level reads and writes one row.
  double* S = grow(ws.S, static_cast<std::size_t>(n) * n);
  std::fill_n(S, static_cast<std::size_t>(n) * n, 0.0);
  std::fill_n(dist, n + 1, 0.0);
  int count = 0;

  double bound = kInitialBound;
  int k = n - 1;
  zb[k] = z_hat[k];
  z[k] = _round_half_even(zb[k]);
  step[k] = (zb[k] - z[k] >= 0.0) ? 1.0 : -1.0;

  int iter = 0;
  bool done = false;
  for (; iter < max_nodes; ++iter) {
    const double y = zb[k] - z[k];
    const double newdist = dist[k + 1] + y * y / D[k];
    if (newdist < bound) {
      if (k > 0) {
        dist[k] = newdist;
        const double dz = z[k] - zb[k];
        // Only the columns that later levels read (0 .. k-1) are formed.
        double* below = S + static_cast<std::size_t>(k - 1) * n;
        const double* here = S + static_cast<std::size_t>(k) * n;
        for (int c = 0; c < k; ++c) below[c] = here[c] + dz * L(k, c);
        --k;
        zb[k] = z_hat[k] + S[static_cast<std::size_t>(k) * n + k];
        z[k] = _round_half_even(zb[k]);
        step[k] = (zb[k] - z[k] >= 0.0) ? 1.0 : -1.0;
      } else {
        // Insert after every candidate of equal or smaller distance (a stable sort of the list).
        int pos = count;
        while (pos > 0 && cand_d[pos - 1] > newdist) --pos;
        for (int q = count; q > pos; --q) {
          cand_d[q] = cand_d[q - 1];
          std::copy_n(cand + static_cast<std::size_t>(q - 1) * n, n,
                      cand + static_cast<std::size_t>(q) * n);
        }
        cand_d[pos] = newdist;
        std::copy_n(z, n, cand + static_cast<std::size_t>(pos) * n);
        if (count < m) ++count;  // beyond m the last one falls off
        if (count == m) bound = cand_d[count - 1];
        z[0] += step[0];
        step[0] = -step[0] - sign_of(step[0]);
      }
    } else {
      if (k == n - 1) {
        done = true;
        break;
      }
      ++k;
      z[k] += step[k];
      step[k] = -step[k] - sign_of(step[k]);
    }
  }

  ws.search_nodes = iter;
  ws.complete = done;
  if (count == 0) {
    for (int i = 0; i < n; ++i) cand[i] = _round_half_even(z_hat[i]);
    cand_d[0] = 0.0;
    count = 1;
  }
  return count;
}

}  // namespace

double _round_half_even(double x) {
  // Adding and taking away 2^52 leaves the integer nearest to |x| under the default rounding
  // (nearest, ties to even); larger magnitudes are integers already.
  constexpr double kTwo52 = 4503599627370496.0;
  const double a = std::fabs(x);
  if (!(a < kTwo52)) return x;
  double r = a + kTwo52;
  r -= kTwo52;
  return std::copysign(r, x);
}

std::optional<std::pair<Eigen::MatrixXd, Eigen::VectorXd>> _ltdl(const Eigen::MatrixXd& Q) {
  const int n = static_cast<int>(Q.rows());
  if (Q.cols() != n) return std::nullopt;
  Eigen::MatrixXd A = Q;
  Eigen::MatrixXd L(n, n);
  Eigen::VectorXd D(n);
  if (!ltdl_kernel({A.data(), n}, {L.data(), n}, D.data(), n)) return std::nullopt;
  return std::make_pair(std::move(L), std::move(D));
}

std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::VectorXd> _reduction(Eigen::MatrixXd L,
                                                                         Eigen::VectorXd D) {
  const int n = static_cast<int>(D.size());
  Eigen::MatrixXd Z(n, n);
  reduction_kernel({L.data(), n}, D.data(), {Z.data(), n}, n, nullptr);
  return {std::move(Z), std::move(L), std::move(D)};
}

std::pair<std::vector<Eigen::VectorXd>, std::vector<double>> _search(const Eigen::MatrixXd& L,
                                                                     const Eigen::VectorXd& D,
                                                                     const Eigen::VectorXd& z_hat,
                                                                     int ncands) {
  const int n = static_cast<int>(z_hat.size());
  std::vector<Eigen::VectorXd> cand_z;
  std::vector<double> cand_d;
  if (n == 0) {
    cand_z.emplace_back(0);
    cand_d.push_back(0.0);
    return {std::move(cand_z), std::move(cand_d)};
  }
  const int m = std::max(2, ncands);
  LambdaWorkspace ws;
  Eigen::MatrixXd Lc = L;
  const int count =
      search_kernel({Lc.data(), n}, D.data(), z_hat.data(), n, m, ws, LAMBDA_MAX_NODES);
  for (int q = 0; q < count; ++q) {
    cand_z.emplace_back(Eigen::Map<const Eigen::VectorXd>(ws.cand.data() + std::size_t(q) * n, n));
    cand_d.push_back(ws.cand_d[static_cast<std::size_t>(q)]);
  }
  return {std::move(cand_z), std::move(cand_d)};
}

std::optional<double> lambda_resolve_into(const Eigen::Ref<const Eigen::VectorXd>& a_hat,
                                          const Eigen::Ref<const Eigen::MatrixXd>& Q, int ncands,
                                          LambdaWorkspace& ws, int max_nodes) {
  const int n = static_cast<int>(a_hat.size());
  if (n == 0 || Q.rows() != n || Q.cols() != n) return std::nullopt;
  if (!a_hat.allFinite() || !Q.allFinite()) return std::nullopt;
  const std::size_t nn = static_cast<std::size_t>(n) * n;

  Mat A{grow(ws.A, nn), n};
  for (int c = 0; c < n; ++c)
    for (int r = 0; r < n; ++r) A(r, c) = (Q(r, c) + Q(c, r)) / 2.0;
  Mat L{grow(ws.L, nn), n};
  double* D = grow(ws.D, static_cast<std::size_t>(n));
  if (!ltdl_kernel(A, L, D, n)) return std::nullopt;
  Mat Z{grow(ws.Z, nn), n};
  reduction_kernel(L, D, Z, n, &ws);

  double* zhat = grow(ws.zhat, static_cast<std::size_t>(n));
  Eigen::Map<Eigen::VectorXd>(zhat, n).noalias() =
      Eigen::Map<const Eigen::MatrixXd>(Z.p, n, n).transpose() * a_hat;
  const int count = search_kernel(L, D, zhat, n, std::max(2, ncands), ws, max_nodes);

  // Back to the original space, (Z^T)^-1 z: the logged steps undone from the last to the first,
  // on integers, so the result is exact (the rounding only settles the sign of zeros).
  double* best = grow(ws.best, static_cast<std::size_t>(n));
  std::copy_n(ws.cand.data(), n, best);
  for (auto it = ws.steps.rbegin(); it != ws.steps.rend(); ++it) {
    if (it->i < 0)
      std::swap(best[it->j], best[it->j + 1]);
    else
      best[it->j] += it->mu * best[it->i];
  }
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(best[i])) return std::nullopt;
    best[i] = _round_half_even(best[i]);
  }
  ws.n = n;

  double ratio = 1.0;
  if (count >= 2) {
    const double s1 = ws.cand_d[0];
    const double s2 = ws.cand_d[1];
    ratio = s1 > 1e-12 ? s2 / s1 : std::numeric_limits<double>::infinity();
  }
  return ratio;
}

std::optional<std::pair<Eigen::VectorXd, double>> lambda_resolve(const Eigen::VectorXd& a_hat,
                                                                 const Eigen::MatrixXd& Q,
                                                                 int ncands) {
  LambdaWorkspace ws;
  const auto ratio = lambda_resolve_into(a_hat, Q, ncands, ws);
  if (!ratio) return std::nullopt;
  return std::make_pair(Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(ws.best.data(), ws.n)),
                        *ratio);
}

}  // namespace corvane::ppk
