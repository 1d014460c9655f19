// Image decoding for blur scoring, and the accelerated scoring entry.
//
// _decode_gray gives a reduced greyscale copy of a photo (JPEG through libjpeg-turbo's scaled
// decoding at 1/2, 1/4 or 1/8, TIFF and DNG through libtiff), shrunk by area averaging to fit
// max_dim x max_dim, values 0-255; absent for anything it cannot decode. Thread-safe.
//
// blur_scores_gpu answers absent when no GPU tensor library or device is available, so that the
// caller scores on the CPU. This build links no tensor library: it always answers absent, and
// has_gpu() is false.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "photos/quality.h"

namespace corvane::photos {

std::optional<GrayImage> _decode_gray(const std::filesystem::path& path, int max_dim = 1280);

// Area-averaging shrink to fit within max_dim x max_dim (aspect kept); smaller images unchanged.
GrayImage _shrink_to_fit(const GrayImage& img, int max_dim);

// The accelerator probe, run once per process (thread-safe) and logged at INFO: "cuda", "mps",
// "cpu", or absent when the tensor library is not installed.
std::optional<std::string> gpu_device();
// True only for "cuda" or "mps".
bool has_gpu();
// Label of the plain CPU path when no accelerator library is present.
inline constexpr const char* CPU_FALLBACK_LABEL = "cpu (no GPU library)";
// The device text, or CPU_FALLBACK_LABEL without the library.
std::string gpu_backend_label();

std::optional<std::vector<std::optional<double>>> blur_scores_gpu(
    const std::vector<std::filesystem::path>& paths, int max_dim = 1280,
    std::optional<std::size_t> batch_size = std::nullopt, const PhotoProgress& progress = {});

}  // namespace corvane::photos
