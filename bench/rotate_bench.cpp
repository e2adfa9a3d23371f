// Times turning 12-megapixel photos in place: the lossless JPEG quarter turn in process beside
// the jpegtran program on the same file, and the PNG, LZW TIFF and BMP turns, with the time and
// file size of each encoder setting that the choice was made from.
//
// Usage: rotate_bench [SOURCE_PHOTO] [--rounds N]
//   SOURCE_PHOTO is any photograph Qt can read (default: a Debian wallpaper photo); it is scaled
//   to 4000 x 3000, given a little grain, and written as the test files into a temporary folder.
//
// Prints figures only; it asserts nothing about them.
#include <turbojpeg.h>
#if defined(__unix__)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
extern char** environ;
#endif

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QStringList>
#include <QTransform>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/replace.h"
#include "engine/rotate.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(int rounds, const std::function<void()>& once) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        once();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// posix_spawn where there is one: QProcess costs more than the program it starts here.
void run_process(const std::vector<std::string>& args) {
#if defined(__unix__)
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(args[0] + " failed");
    }
#else
    QStringList rest;
    for (std::size_t i = 1; i < args.size(); ++i)
        rest << QString::fromStdString(args[i]);
    if (QProcess::execute(QString::fromStdString(args[0]), rest) != 0) {
        throw std::runtime_error(args[0] + " failed");
    }
#endif
}

QByteArray encode(const QImage& image, const char* format, int quality, int compression) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (compression >= 0)
        writer.setCompression(compression);
    if (!writer.write(image))
        throw std::runtime_error(writer.errorString().toStdString());
    return out;
}

void write_file(const fs::path& path, const QByteArray& data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
    std::fwrite(data.constData(), 1, static_cast<std::size_t>(data.size()), f);
    std::fclose(f);
}

double mb(std::uintmax_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

long peak_rss_mb() {
#if defined(__unix__)
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
#else
    return -1;
#endif
}
// One raw TurboJPEG quarter turn of a buffer, no file I/O: what the allocator setting acts on.
void raw_turn(const std::vector<std::uint8_t>& jpeg) {
    tjhandle handle = tjInitTransform();
    tjtransform xform{};
    xform.op = TJXOP_ROT90;
    xform.options = TJXOPT_TRIM;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjTransform(handle, jpeg.data(), jpeg.size(), 1, &out, &size, &xform, 0) != 0) {
        throw std::runtime_error(tjGetErrorStr2(handle));
    }
    tjFree(out);
    tjDestroy(handle);
}

// A real photograph (a forest path) first; the others are illustrations.
const char* const CANDIDATES[] = {
    "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg",
    "/usr/share/wallpapers/Autumn/contents/images/2560x1600.jpg",
};

// Scaling a smaller photo up smooths it; a little deterministic grain brings the compressed
// sizes back to those of a camera's 12-megapixel files.
void add_grain(QImage& image) {
    std::uint32_t state = 12345;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            const int d = static_cast<int>((state >> 24) % 9) - 4;
            auto c = [d](int v) { return std::clamp(v + d, 0, 255); };
            line[x] = qRgb(c(qRed(line[x])), c(qGreen(line[x])), c(qBlue(line[x])));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string source;
    int rounds = 11;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            source = a;
        }
    }
    if (source.empty()) {
        for (const char* c : CANDIDATES) {
            if (fs::exists(c)) {
                source = c;
                break;
            }
        }
    }
    QImage photo(QString::fromStdString(source));
    if (photo.isNull()) {
        std::fprintf(stderr, "cannot read a source photo (%s); pass one\n", source.c_str());
        return 1;
    }
    photo = photo.convertToFormat(QImage::Format_RGB32)
                .scaled(4000, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    add_grain(photo);

    fs::path dir = fs::temp_directory_path() /
                   ("rotate-bench-" + std::to_string(QCoreApplication::applicationPid()));
    fs::create_directories(dir);
    std::printf("source %s scaled to 4000 x 3000, %d rounds, medians in ms\n", source.c_str(),
                rounds);

    try {
        // JPEG: 4:2:0, quality 90, as a camera writes it.
        const fs::path jpeg_master = dir / "master.jpg";
        write_file(jpeg_master, encode(photo, "jpeg", 90, -1));
        const auto jpeg_bytes = tiltora::read_whole_file(jpeg_master);
        std::printf("\nJPEG %.2f MB\n", mb(jpeg_bytes.size()));

        // Before the first in-process turn, which tells glibc to keep large freed blocks.
        const double raw_default = median_ms(rounds, [&] { raw_turn(jpeg_bytes); });
        if (!tiltora::probe_jpegtran()) {
            throw std::runtime_error("TurboJPEG transform unusable");
        }
        const fs::path photo_jpg = dir / "photo.jpg";
        fs::copy_file(jpeg_master, photo_jpg);
        tiltora::rotate_jpeg_lossless_in_place(photo_jpg, 90);
        const double raw_kept = median_ms(rounds, [&] { raw_turn(jpeg_bytes); });
        // The program and the in-process turn alternate, so that a busy spell hits both alike.
        const fs::path jt_out = dir / "jpegtran-out.jpg";
        std::vector<double> jt_ms, ip_ms;
        for (int i = 0; i < rounds; ++i) {
            jt_ms.push_back(median_ms(1, [&] {
                run_process({"jpegtran", "-rotate", "90", "-trim", "-copy", "all", "-outfile",
                             jt_out.string(), jpeg_master.string()});
            }));
            fs::remove(photo_jpg);
            fs::copy_file(jpeg_master, photo_jpg);
            ip_ms.push_back(
                median_ms(1, [&] { tiltora::rotate_jpeg_lossless_in_place(photo_jpg, 90); }));
        }
        std::sort(jt_ms.begin(), jt_ms.end());
        std::sort(ip_ms.begin(), ip_ms.end());
        const double jpegtran = jt_ms[jt_ms.size() / 2];
        const double in_process = ip_ms[ip_ms.size() / 2];
        std::printf("  tjTransform alone, glibc defaults            %8.1f\n", raw_default);
        std::printf("  tjTransform alone, large blocks kept          %8.1f\n", raw_kept);
        std::printf(
            "  rotate_jpeg_lossless_in_place (whole photo)   %8.1f  (read, turn, write+fsync, "
            "read-back, rename)\n",
            in_process);
        std::printf("  jpegtran -rotate 90 -trim -copy all, process  %8.1f  (no fsync)\n",
                    jpegtran);
        std::printf("  ratio jpegtran / in process                   %8.2f\n",
                    jpegtran / in_process);

        // The other formats: the whole turn, then the encoder settings beside each other.
        const QImage turned = photo.transformed(QTransform().rotate(90));
        struct Setting {
            const char* label;
            const char* format;
            const char* ext;
            int quality;
            int compression;
        };
        const Setting settings[] = {
            {"PNG zlib default (level 6)", "png", ".png", -1, -1},
            {"PNG zlib level 1 (used)", "png", ".png", 85, -1},
            {"PNG zlib level 3", "png", ".png", 70, -1},
            {"PNG stored (level 0)", "png", ".png", 100, -1},
            {"TIFF LZW (used)", "tiff", ".tif", -1, 1},
            {"TIFF uncompressed (Qt default)", "tiff", ".tif", -1, 0},
            {"BMP (Qt default)", "bmp", ".bmp", -1, -1},
        };
        std::printf("\nencoding the turned 4000 x 3000 RGB picture\n");
        for (const Setting& s : settings) {
            QByteArray data;
            const double ms = median_ms(std::max(3, rounds / 3), [&] {
                data = encode(turned, s.format, s.quality, s.compression);
            });
            std::printf("  %-32s %8.1f ms %8.2f MB\n", s.label, ms,
                        mb(static_cast<std::uintmax_t>(data.size())));
        }

        std::printf(
            "\nrotate_nonjpeg_in_place, whole photo (strict read, decode, turn, encode, "
            "write+fsync, read-back, rename)\n");
        for (const Setting& s : {settings[0], settings[4], settings[6]}) {
            const fs::path file = dir / (std::string("photo") + s.ext);
            write_file(file, encode(photo, s.format, s.quality, s.compression));
            const double ms = median_ms(std::max(3, rounds / 3),
                                        [&] { tiltora::rotate_nonjpeg_in_place(file, 90); });
            std::printf("  %-6s %8.1f ms, file %8.2f MB\n", s.ext + 1, ms, mb(fs::file_size(file)));
        }
        std::printf("\npeak RSS %ld MB\n", peak_rss_mb());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
