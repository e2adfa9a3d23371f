#include "tests/support/models.h"

#include <mutex>
#include <stdexcept>

#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace tiltora::test {

namespace fs = std::filesystem;

fs::path padded_fixture(const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (name == "steerable.onnx")
        return fixture_model("padded.onnx");
    static const Sandbox store;  // removed when the test process ends
    const fs::path out = store / name;
    if (!fs::exists(out)) {
        const std::string script =
            "import sys, numpy, onnx\n"
            "from onnx import numpy_helper\n"
            "m = onnx.load(sys.argv[1])\n"
            "m.graph.initializer.append(numpy_helper.from_array("
            "numpy.zeros(12500016, dtype=numpy.float32), 'padding'))\n"
            "onnx.save(m, sys.argv[2])\n";
        const fs::path script_file = store / "pad.py";
        write_text(script_file, script);
        const HostResult padded =
            run_host(host_arg(debian_python()) + " " + host_arg(script_file) + " " +
                     host_arg(fixture_model(name)) + " " + host_arg(out));
        if (padded.status != 0)
            throw std::runtime_error("cannot pad " + name + ": " + padded.output);
    }
    return out;
}

void link_model(const fs::path& model, const fs::path& where) {
#ifdef _WIN32
    // Wine has no symbolic links, and a hard link shares the open file's sharing rules: while
    // a test in another process has the model open, this name could not be removed.
    fs::copy_file(model, where);
#else
    fs::create_symlink(model, where);
#endif
}

fs::path copy_model_into(const fs::path& folder) {
    const fs::path target = folder / "padded.onnx";
    fs::copy_file(padded_fixture("steerable.onnx"), target, fs::copy_options::overwrite_existing);
    return target;
}

}  // namespace tiltora::test
