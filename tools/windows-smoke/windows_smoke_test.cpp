// Each library of the Windows build, called once through the API the engine uses, in a Windows
// program run under Wine: a failure here is a broken build of the library, not of our code.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Puts small jobs through ONNX Runtime, libpng with zlib, libtiff, TurboJPEG and libcurl and
// compares the results with values known beforehand. The tests do not depend on one another and
// work in memory, without files or network transfers. gradient_rgb makes the picture for the image
// tests: red grows with x, green with y, and blue stays at 128. The ONNX test assembles its model
// from the protobuf helpers, and the TIFF test gives libtiff callbacks that read and write a byte
// vector.
std::vector<unsigned char> gradient_rgb(int width, int height) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows follow one another without padding, three bytes to a pixel: at width 7, the
            // pixel x = 2, y = 1 starts at (7 + 2) * 3 = 27.
            unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            // The division by width - 1 lets the last column reach 255; max keeps it from being a
            // division by zero for a width of 1. At width 7, x = 3 gives 765 / 6 = 127.
            p[0] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
            p[1] = static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
            p[2] = 128;
        }
    }
    return pixels;
}

// --- ONNX Runtime: a one-node model (y = -x) written as protobuf bytes by hand ---

std::string varint(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}
// The key holds the field number above three bits of wire type; type 0 means that a varint
// follows. int_field(1, 8) gives 0x08 0x08.
std::string int_field(uint32_t number, uint64_t value) {
    return varint(number << 3) + varint(value);
}
// Wire type 2: a length, then that many bytes. Strings and nested messages are both written this
// way; bytes_field(1, "x") gives 0x0A 0x01 and the letter.
std::string bytes_field(uint32_t number, const std::string& bytes) {
    return varint(number << 3 | 2) + varint(bytes.size()) + bytes;
}

// Describes one input or output of the graph. It is built from the inside out, because each
// enclosing field needs the finished length of what it holds.
std::string float_vector_info(const std::string& name, int64_t length) {
    const std::string dim = bytes_field(1, int_field(1, static_cast<uint64_t>(length)));
    const std::string tensor_type = int_field(1, 1) + bytes_field(2, dim);  // FLOAT, [length]
    return bytes_field(1, name) + bytes_field(2, bytes_field(1, tensor_type));
}

std::string negation_model() {
    // Input, output and operator of the single node. "x" and "y" must match the names in the
    // graph's inputs and outputs and those given to Run.
    const std::string node = bytes_field(1, "x") + bytes_field(2, "y") + bytes_field(4, "Neg");
    const std::string graph = bytes_field(1, node) + bytes_field(2, "smoke") +
                              bytes_field(11, float_vector_info("x", 3)) +
                              bytes_field(12, float_vector_info("y", 3));
    // IR version 8, operator set 13, then the graph. Protobuf readers take fields in any order, so
    // 8 may stand before 7.
    return int_field(1, 8) + bytes_field(8, int_field(2, 13)) + bytes_field(7, graph);
}

TEST(WindowsSmoke, OnnxRuntimeRunsAModel) {
    // Pinned to one exact release: a change of the library's version needs this string changed
    // too.
    EXPECT_EQ(Ort::GetVersionString(), "1.30.0");
    Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "smoke"};
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    const std::string model = negation_model();
    Ort::Session session{env, model.data(), model.size(), options};

    std::array<float, 3> input{1.5F, -2.0F, 0.25F};
    const std::array<int64_t, 1> shape{3};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor uses input's memory without copying it, so input must live until Run has
    // returned.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                        shape.data(), shape.size());
    const char* input_names[] = {"x"};
    const char* output_names[] = {"y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
    // An assertion rather than an expectation, since outputs[0] is read next.
    ASSERT_EQ(outputs.size(), 1U);
    const float* y = outputs[0].GetTensorData<float>();
    // The inputs are exact in binary and negation only flips the sign, so the comparison needs no
    // tolerance.
    EXPECT_EQ(y[0], -1.5F);
    EXPECT_EQ(y[1], 2.0F);
    EXPECT_EQ(y[2], -0.25F);
}

TEST(WindowsSmoke, OnnxRuntimeErrorsArriveAsExceptions) {
    // The failure is expected, so the log level is raised to keep its error message out of the
    // output.
    Ort::Env env{ORT_LOGGING_LEVEL_FATAL, "smoke"};
    const std::string garbage = "not a model";
    EXPECT_THROW(Ort::Session(env, garbage.data(), garbage.size(), Ort::SessionOptions{}),
                 Ort::Exception);
}

// --- libpng (and zlib under it) ---

TEST(WindowsSmoke, PngRoundTripKeepsSamples) {
    const int width = 7, height = 5;
    const std::vector<unsigned char> pixels = gradient_rgb(width, height);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With a null buffer this call only computes the size needed; the second call writes the
    // picture. The row stride of 0 stands for rows without padding.
    ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<unsigned char> encoded(size);
    ASSERT_TRUE(
        png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels.data(), 0, nullptr));

    png_image read{};
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&read, encoded.data(), size)) << read.message;
    // Set between the two reading calls: it asks for RGB output, and PNG_IMAGE_SIZE below is
    // computed from it.
    read.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> decoded(PNG_IMAGE_SIZE(read));
    ASSERT_TRUE(png_image_finish_read(&read, nullptr, decoded.data(), 0, nullptr)) << read.message;
    EXPECT_EQ(read.width, static_cast<png_uint_32>(width));
    EXPECT_EQ(decoded, pixels);
    // Compares the zlib in use at run time with the header this test was compiled against.
    EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

// --- libtiff, on an in-memory file ---

struct memory_file {
    std::vector<unsigned char> bytes;
    // Shared by reads, writes and seeks, like the offset of a real file. It may lie beyond the end
    // of bytes.
    toff_t position = 0;
};

// The handle is the address that open_memory gave to TIFFClientOpen.
memory_file& file_of(thandle_t handle) {
    return *static_cast<memory_file*>(handle);
}

tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
    memory_file& f = file_of(handle);
    // At or past the end nothing is available, which also keeps the unsigned subtraction from
    // wrapping. With 10 bytes, position 8 and size 4, the read returns 2.
    const toff_t available = f.position < f.bytes.size() ? f.bytes.size() - f.position : 0;
    const toff_t count = std::min<toff_t>(available, static_cast<toff_t>(size));
    std::memcpy(buffer, f.bytes.data() + f.position, count);
    f.position += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t size) {
    memory_file& f = file_of(handle);
    // Grows the vector only when the write passes its end: 8 bytes, position 6 and size 4 give 10.
    // Bytes skipped by an earlier seek are filled with zeros by resize.
    const toff_t end = f.position + static_cast<toff_t>(size);
    if (end > f.bytes.size())
        f.bytes.resize(end);
    std::memcpy(f.bytes.data() + f.position, buffer, static_cast<size_t>(size));
    f.position = end;
    return size;
}
toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    memory_file& f = file_of(handle);
    // A whence other than SEEK_SET and SEEK_CUR counts from the end.
    const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f.position : f.bytes.size();
    f.position = base + offset;
    return f.position;
}
// Reports success and leaves the bytes alone, because the test opens the same memory again for
// reading.
int memory_close(thandle_t) {
    return 0;
}
toff_t memory_size(thandle_t handle) {
    return file_of(handle).bytes.size();
}
// Returning 0 says that the file cannot be mapped, so libtiff reads through memory_read and
// memory_unmap has nothing to release.
int memory_map(thandle_t, void**, toff_t*) {
    return 0;
}
void memory_unmap(thandle_t, void*, toff_t) {}

// libtiff keeps the address of file, so file must stay in place until TIFFClose.
TIFF* open_memory(memory_file& file, const char* mode) {
    return TIFFClientOpen("memory.tif", mode, &file, memory_read, memory_write, memory_seek,
                          memory_close, memory_size, memory_map, memory_unmap);
}

struct tiff_case {
    const char* name;
    uint16_t compression;
    int tolerance;  // largest sample difference after the round trip
};

TEST(WindowsSmoke, TiffCodecsRoundTripInMemory) {
    // Four codecs are lossless and must return the exact samples; JPEG is lossy and may differ by
    // up to 12.
    const tiff_case cases[] = {{"none", COMPRESSION_NONE, 0},
                               {"LZW", COMPRESSION_LZW, 0},
                               {"Deflate (zlib)", COMPRESSION_ADOBE_DEFLATE, 0},
                               {"PackBits", COMPRESSION_PACKBITS, 0},
                               {"JPEG (libjpeg)", COMPRESSION_JPEG, 12}};
    const int width = 16, height = 16;
    const std::vector<unsigned char> pixels = gradient_rgb(width, height);
    for (const tiff_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the test at once when the build lacks this codec, before a failing write hides the
        // cause.
        ASSERT_TRUE(TIFFIsCODECConfigured(c.compression));
        memory_file file;
        TIFF* out = open_memory(file, "w");
        ASSERT_NE(out, nullptr);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(out, TIFFTAG_COMPRESSION, c.compression);
        // The whole picture is one strip of 16 * 16 * 3 = 768 bytes, so writing and reading strip
        // 0 covers it all.
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, height);
        const tmsize_t strip = static_cast<tmsize_t>(pixels.size());
        ASSERT_EQ(TIFFWriteEncodedStrip(out, 0, const_cast<unsigned char*>(pixels.data()), strip),
                  strip);
        // Closing writes out the TIFF directory, without which the reopened memory would not be a
        // complete file.
        TIFFClose(out);

        file.position = 0;
        TIFF* in = open_memory(file, "r");
        ASSERT_NE(in, nullptr);
        uint32_t read_width = 0;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &read_width);
        EXPECT_EQ(read_width, static_cast<uint32_t>(width));
        std::vector<unsigned char> decoded(pixels.size());
        EXPECT_EQ(TIFFReadEncodedStrip(in, 0, decoded.data(), strip), strip);
        TIFFClose(in);
        int worst = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Keeps the largest difference over all samples: 200 read back as 195 counts 5.
            worst = std::max(worst, std::abs(int{pixels[i]} - int{decoded[i]}));
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

// --- TurboJPEG ---

TEST(WindowsSmoke, TurboJpegTurnsAQuarter) {
    // With 4:2:0 subsampling JPEG works in blocks of 16 × 16 pixels, and TJXOPT_PERFECT refuses a
    // turn that would leave partial blocks. 32 × 16 is exactly two blocks.
    const int width = 32, height = 16;
    const std::vector<unsigned char> pixels = gradient_rgb(width, height);
    tjhandle compressor = tjInitCompress();
    ASSERT_NE(compressor, nullptr);
    // A null pointer with size 0 makes the library allocate the buffer, so it has to be released
    // with tjFree. The same holds for turned.
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    ASSERT_EQ(tjCompress2(compressor, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &jpeg_size,
                          TJSAMP_420, 90, 0),
              0)
        << tjGetErrorStr2(compressor);
    tjDestroy(compressor);

    tjhandle transformer = tjInitTransform();
    ASSERT_NE(transformer, nullptr);
    tjtransform turn{};
    turn.op = TJXOP_ROT90;
    turn.options = TJXOPT_PERFECT;
    unsigned char* turned = nullptr;
    unsigned long turned_size = 0;
    ASSERT_EQ(tjTransform(transformer, jpeg, jpeg_size, 1, &turned, &turned_size, &turn, 0), 0)
        << tjGetErrorStr2(transformer);
    int turned_width = 0, turned_height = 0, subsampling = 0, colorspace = 0;
    ASSERT_EQ(tjDecompressHeader3(transformer, turned, turned_size, &turned_width, &turned_height,
                                  &subsampling, &colorspace),
              0);
    // A quarter turn swaps the sides: 32 × 16 becomes 16 × 32. Only the sizes are compared, not
    // the pixels.
    EXPECT_EQ(turned_width, height);
    EXPECT_EQ(turned_height, width);
    tjFree(turned);
    tjFree(jpeg);
    tjDestroy(transformer);
}

// --- libcurl ---

TEST(WindowsSmoke, CurlUsesSchannel) {
    // Global setup comes before the easy handle and its cleanup after it, at the end of the test.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->features & CURL_VERSION_SSL);
    ASSERT_NE(info->ssl_version, nullptr);
    // Schannel is the TLS implementation of Windows itself; another name here means that curl was
    // built with a different one.
    EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos)
        << info->ssl_version;
    ASSERT_NE(info->libz_version, nullptr);
    bool https = false;
    // The list of protocols ends with a null pointer.
    for (const char* const* p = info->protocols; *p != nullptr; ++p) {
        https = https || std::string(*p) == "https";
    }
    EXPECT_TRUE(https);
    // Pinned to one release, like the ONNX Runtime version above.
    EXPECT_NE(std::string(curl_version()).find("libcurl/7.88.1"), std::string::npos);
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    curl_easy_cleanup(easy);
    curl_global_cleanup();
}

}  // namespace
