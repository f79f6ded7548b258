// Thumbnail speed and memory against ImageMagick, side by side in one run.
//
// Makes a 6000×4000 camera-like JPEG and a 4000×3000 PNG in a temporary
// folder, then times, on the same files, alternately:
//   ours:        this program in a child process: read the file, decode,
//                box-sample to 200×200, encode the JPEG thumbnail;
//   ImageMagick: convert FILE -thumbnail 200x200 OUT.jpg
// Both are whole processes started the same way, so start-up is counted on
// both sides; peak memory is each child's maximum resident set. Reports the
// median wall time of several runs and the ratio ours / ImageMagick.
//
// Usage: thumbnail_bench [--runs N] [--convert PATH]
// (the child mode `--thumbnail FILE OUT` is for the driver's own use).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "media/jpeg_encoder.h"
#include "media/thumbnail.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fx = quillo::testing;
using Clock = std::chrono::steady_clock;

// The whole file in a buffer that is not zeroed first, as a decoder that
// reads a file would have it.
struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {data.get(), size}; }
};

FileBytes read_file(const fs::path& path) {
  FileBytes bytes;
  bytes.size = fs::file_size(path);
  bytes.data.reset(new std::uint8_t[bytes.size]);
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data.get()), static_cast<std::streamsize>(bytes.size));
  return bytes;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// What the attachment command does with an image, minus Base64 and SQLite.
int thumbnail_child(const char* input, const char* output) {
  const auto bytes = read_file(input);
  auto raster = quillo::media::make_thumbnail(bytes.span());
  if (!raster) {
    std::fprintf(stderr, "thumbnail failed: %s\n", raster.message().c_str());
    return 1;
  }
  auto jpeg = quillo::media::encode_jpeg(raster.value(), 75);
  if (!jpeg) {
    std::fprintf(stderr, "encode failed: %s\n", jpeg.message().c_str());
    return 1;
  }
  write_file(output, jpeg.value());
  return 0;
}

// Shading, fine edges and sensor-like noise, so the encoders see something
// like a photo rather than flat colour. Sines come from per-row and
// per-column tables to keep fixture making quick.
fx::Pixels camera_like(std::uint32_t width, std::uint32_t height) {
  std::vector<double> column(width * 3), row(height);
  for (std::uint32_t x = 0; x < width; ++x)
    for (int c = 0; c < 3; ++c) column[x * 3 + c] = std::sin(x * 0.002 * (c + 1));
  for (std::uint32_t y = 0; y < height; ++y) row[y] = std::cos(y * 0.0031);
  fx::Pixels pixels;
  pixels.width = width;
  pixels.height = height;
  pixels.channels = 3;
  pixels.data.resize(std::size_t{width} * height * 3);
  std::uint32_t noise = 12345;
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool edge = ((x / 37) + (y / 53)) % 7 == 0;
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1664525u + 1013904223u;
        double v = 128 + 90 * column[x * 3 + c] * row[y] + (edge ? 40 : 0) + static_cast<int>(noise >> 28) - 8;
        pixels.data[i++] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return pixels;
}

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
  long peak_kib = 0;
  bool ok = false;
};

Run run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Run run;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  run.peak_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

struct Summary {
  double wall_ms = 0;
  double cpu_ms = 0;
  long peak_kib = 0;
};

Summary summarise(std::vector<Run> runs) {
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::vector<double> wall, cpu;
  Summary s;
  for (const Run& r : runs) {
    wall.push_back(r.wall_ms);
    cpu.push_back(r.cpu_ms);
    s.peak_kib = std::max(s.peak_kib, r.peak_kib);
  }
  s.wall_ms = median(wall);
  s.cpu_ms = median(cpu);
  return s;
}

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string all = path;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    fs::path candidate = fs::path(all.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// In-process time of our thumbnailing alone (no process start, file read
// included), median of `runs`.
double in_process_ms(const fs::path& file, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const auto bytes = read_file(file);
    auto raster = quillo::media::make_thumbnail(bytes.span());
    auto jpeg = quillo::media::encode_jpeg(raster.value(), 75);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!jpeg) std::abort();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Writes the two fixtures. Runs in its own process so that the driver stays
// small: a child started with posix_spawn inherits its parent's peak
// resident size in ru_maxrss, which would hide the children's own peaks.
int make_fixtures(const fs::path& folder) {
  const std::vector<std::uint8_t> jpeg = fx::jpeg(camera_like(6000, 4000), 90);
  std::ofstream(folder / "camera.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  const std::vector<std::uint8_t> png = fx::png(camera_like(4000, 3000));
  std::ofstream(folder / "screen.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--thumbnail") return thumbnail_child(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--make-fixtures") return make_fixtures(argv[2]);

  int runs = 7;
  std::string convert;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--convert") convert = argv[i + 1];
  }
  if (convert.empty()) {
    // Debian's own binary first: a `convert` earlier on PATH may be a
    // wrapper script whose start-up would flatter the ratio.
    auto found = find_on_path("convert-im6.q16");
    if (!found) found = find_on_path("convert");
    if (!found) {
      std::fprintf(stderr, "ImageMagick's convert was not found; pass --convert PATH\n");
      return 2;
    }
    convert = *found;
  }

  std::string pattern = (fs::temp_directory_path() / "quillo-thumbnail-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 2;
  const fs::path folder = pattern;
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::printf("Making the fixtures...\n");
  if (!run_process({self, "--make-fixtures", folder.string()}).ok) {
    std::fprintf(stderr, "could not make the fixtures\n");
    return 2;
  }

  struct Case {
    const char* name;
    fs::path file;
    double goal;
    Summary ours;
    Summary theirs;
  };
  Case cases[] = {{"JPEG 6000x4000", folder / "camera.jpg", 0.5, {}, {}},
                  {"PNG 4000x3000", folder / "screen.png", 1.0, {}, {}}};

  std::printf("ImageMagick: %s; %d runs each, alternating; medians of wall time\n\n", convert.c_str(), runs);
  for (Case& c : cases) {
    std::vector<Run> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(run_process({self, "--thumbnail", c.file.string(), (folder / "ours.jpg").string()}));
      theirs.push_back(run_process({convert, c.file.string(), "-thumbnail", "200x200", (folder / "im.jpg").string()}));
      if (!ours.back().ok || !theirs.back().ok) {
        std::fprintf(stderr, "%s: a run failed (ours %d, ImageMagick %d)\n", c.name, ours.back().ok, theirs.back().ok);
        return 1;
      }
    }
    c.ours = summarise(ours);
    c.theirs = summarise(theirs);
  }

  // In-process figures last: they grow this process, whose peak later
  // children would inherit.
  bool all_met = true;
  for (const Case& c : cases) {
    const Summary& a = c.ours;
    const Summary& b = c.theirs;
    const double ratio = a.wall_ms / b.wall_ms;
    const double inside = in_process_ms(c.file, runs);
    std::printf("%s (%ju bytes)\n", c.name, static_cast<std::uintmax_t>(fs::file_size(c.file)));
    std::printf("  ours:        %8.1f ms wall, %8.1f ms CPU, peak %7.1f MiB (%.1f ms of it in process)\n", a.wall_ms,
                a.cpu_ms, a.peak_kib / 1024.0, inside);
    std::printf("  ImageMagick: %8.1f ms wall, %8.1f ms CPU, peak %7.1f MiB\n", b.wall_ms, b.cpu_ms,
                b.peak_kib / 1024.0);
    std::printf("  ratio ours/ImageMagick: %.3f wall, %.3f CPU, %.3f peak memory (goal: wall <= %.1f) %s\n\n", ratio,
                a.cpu_ms / b.cpu_ms, static_cast<double>(a.peak_kib) / b.peak_kib, c.goal,
                ratio <= c.goal ? "met" : "NOT MET");
    all_met = all_met && ratio <= c.goal;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return all_met ? 0 : 1;
}
