// One archive over several machines: a real one-machine Slurm (munged, slurmctld and slurmd in
// the foreground, started and stopped here) runs a job array of three tiltora-cli shares over a
// tree of folders, and what they did together is what one run does.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "engine/constants.h"
#include "engine/turn/rotate.h"
#include "run/undo.h"
#include "tests/run/run_support.h"
#include "tests/support/child.h"
#include "tests/support/host.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

// The lines of a file.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every regular file below `root` but the undo folders' (their journals hold times), by its
// path relative to `root`.
std::map<fs::path, std::vector<std::uint8_t>> files_below(const fs::path& root) {
    std::map<fs::path, std::vector<std::uint8_t>> files;
    for (auto item = fs::recursive_directory_iterator(root); item != fs::end(item); ++item) {
        if (item->path().filename() == UNDO_FOLDER_NAME) {
            item.disable_recursion_pending();
            continue;
        }
        if (item->is_regular_file())
            files[item->path().lexically_relative(root)] = read_bytes(item->path());
    }
    return files;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Waits up to `seconds` for `done`.
bool wait_for(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A daemon run in the foreground by a shell of this process's own, which reaps it: stop() ends it
// by its process id and waits until it is gone.
class Daemon {
  public:
    Daemon(const std::string& command, const fs::path& log, const fs::path& pid_file)
        : pid_file_(pid_file) {
        const std::string script = "echo $$ > " + host_arg(pid_file) + "; exec " + command;
        thread_ = std::thread([script, log] {
            run_host("sh -c " + shell_quote(script) + " > " + host_arg(log) + " 2>&1");
        });
        if (!wait_for([&] { return !pid().empty(); }, 20)) {
            // The shell never ran: nothing to stop.
            thread_.detach();
            throw std::runtime_error("could not start " + command);
        }
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::string pid() const {
        std::error_code ec;
        return fs::exists(pid_file_, ec) ? trimmed(read_text(pid_file_)) : std::string();
    }
    void stop() {
        if (!thread_.joinable())
            return;
        run_host("kill " + pid());
        thread_.join();
    }

  private:
    fs::path pid_file_;
    std::thread thread_;
};

// A one-machine Slurm in `dir`: munged with a key of its own, slurmctld and one slurmd node of
// three CPUs, on free ports of 127.0.0.1. Everything it starts stops with it.
class OneMachineSlurm {
  public:
    explicit OneMachineSlurm(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_ / "state");
        fs::create_directories(dir_ / "spool");
        std::vector<std::uint8_t> key(1024);
        std::ifstream random("/dev/urandom", std::ios::binary);
        random.read(reinterpret_cast<char*>(key.data()), static_cast<std::streamsize>(key.size()));
        write_bytes(dir_ / "munge.key", key);
        fs::permissions(dir_ / "munge.key", fs::perms::owner_read);
        munged_ = std::make_unique<Daemon>(
            "munged --foreground --force --key-file=" + host_arg(dir_ / "munge.key") +
                " --socket=" + host_arg(socket()) + " --pid-file=" + host_arg(dir_ / "munged.pid") +
                " --seed-file=" + host_arg(dir_ / "munged.seed") +
                " --log-file=" + host_arg(dir_ / "munged.log"),
            dir_ / "munged.out", dir_ / "munged.shell-pid");
        if (!wait_for([&] { return fs::exists(socket()); }, 20))
            throw std::runtime_error("munged did not start: " + read_text(dir_ / "munged.out"));

        const HostResult ports = run_host(host_arg(debian_python()) +
                                          " -c 'import socket\n"
                                          "s = [socket.socket() for _ in range(2)]\n"
                                          "[x.bind((\"127.0.0.1\", 0)) for x in s]\n"
                                          "print(*[x.getsockname()[1] for x in s])'");
        const HostResult host = run_host("hostname -s");
        const HostResult user = run_host("id -un");
        std::istringstream port_text(ports.output);
        int controller_port = 0;
        int node_port = 0;
        port_text >> controller_port >> node_port;
        if (controller_port == 0 || node_port == 0 || host.status != 0)
            throw std::runtime_error("no free ports or no host name: " + ports.output);
        const std::string dir_text = dir_.string();
        write_text(conf(),
                   "ClusterName=tiltora\n"
                   "SlurmctldHost=" +
                       trimmed(host.output) + "(127.0.0.1)\n" +
                       "SlurmctldPort=" + std::to_string(controller_port) + "\n" +
                       "SlurmdPort=" + std::to_string(node_port) + "\n" +
                       "AuthType=auth/munge\n"
                       "CredType=cred/munge\n"
                       "AuthInfo=socket=" +
                       socket().string() + "\n" + "SlurmUser=" + trimmed(user.output) + "\n" +
                       "SlurmdUser=root\n"
                       "StateSaveLocation=" +
                       dir_text + "/state\n" + "SlurmdSpoolDir=" + dir_text + "/spool\n" +
                       "SlurmctldPidFile=" + dir_text + "/slurmctld.pid\n" +
                       "SlurmdPidFile=" + dir_text + "/slurmd.pid\n" +
                       "ProctrackType=proctrack/linuxproc\n"
                       "TaskPlugin=task/none\n"
                       "JobAcctGatherType=jobacct_gather/none\n"
                       "AccountingStorageType=accounting_storage/none\n"
                       "SelectType=select/cons_tres\n"
                       "SelectTypeParameters=CR_Core\n"
                       "SchedulerType=sched/builtin\n"
                       "ReturnToService=2\n"
                       "MpiDefault=none\n"
                       "SlurmdParameters=config_overrides\n"
                       "NodeName=tiltora-node NodeAddr=127.0.0.1 CPUs=3 State=UNKNOWN\n"
                       "PartitionName=archive Nodes=tiltora-node Default=YES MaxTime=10 "
                       "State=UP\n");
        controller_ =
            std::make_unique<Daemon>("slurmctld -D -f " + host_arg(conf()), dir_ / "slurmctld.out",
                                     dir_ / "slurmctld.shell-pid");
        node_ = std::make_unique<Daemon>("slurmd -D -N tiltora-node -f " + host_arg(conf()),
                                         dir_ / "slurmd.out", dir_ / "slurmd.shell-pid");
        const bool idle =
            wait_for([&] { return trimmed(client("sinfo -h -o %t").output) == "idle"; }, 60);
        if (!idle)
            throw std::runtime_error("the node did not come up:\n" +
                                     read_text(dir_ / "slurmctld.out") + "\n" +
                                     read_text(dir_ / "slurmd.out"));
    }

    ~OneMachineSlurm() {
        // The node first, then its controller, then the credentials they share.
        node_.reset();
        controller_.reset();
        munged_.reset();
    }

    // A Slurm client command (sbatch, sinfo…) against this cluster.
    HostResult client(const std::string& command) const {
        return run_host("SLURM_CONF=" + host_arg(conf()) + " " + command);
    }

    // The process ids of the daemons.
    std::vector<std::string> pids() const {
        return {munged_->pid(), controller_->pid(), node_->pid()};
    }

  private:
    fs::path socket() const { return dir_ / "munge.sock"; }
    fs::path conf() const { return dir_ / "slurm.conf"; }

    fs::path dir_;
    std::unique_ptr<Daemon> munged_;
    std::unique_ptr<Daemon> controller_;
    std::unique_ptr<Daemon> node_;
};

// The folders of a tree, each in a share of its own for three (the folder given 2, "a" and "b"
// 1, "c" and "c/d" 0), photos to turn, upright ones, unsure ones and a broken one.
void make_tree(const fs::path& root) {
    for (const char* sub : {"a", "b", "c/d"})
        fs::create_directories(root / sub);
    for (const fs::path& folder : {root, root / "a", root / "b", root / "c", root / "c" / "d"}) {
        make_edge_bands_photo(folder / "left.jpg", {.left = 240});
        make_edge_bands_photo(folder / "bottom.png", {.bottom = 240});
        make_edge_bands_photo(folder / "up.tif", {.top = 240});
    }
    make_edge_bands_photo(root / "a" / "unsure.jpg", {.left = 240, .right = 240});
    write_text(root / "c" / "d" / "broken.jpg", "not a picture");
}

TEST(ManyMachines, ASlurmJobArrayOfThreeSharesDoesWhatOneRunDoes) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "slurmd of a one-machine Slurm runs as root";
    for (const char* tool : {"munged", "slurmctld", "slurmd", "sbatch", "sinfo"}) {
        ASSERT_EQ(run_host(std::string("command -v ") + tool).status, 0)
            << tool << " is missing: scripts/setup.sh --tests installs slurm-wlm and munge";
    }
    ASSERT_TRUE(probe_jpegtran());
    RunSandbox box;
    const fs::path appdata = box.sandbox / "appdata";
    const fs::path models = appdata / "Brennick" / "Tiltora" / "models";
    fs::create_directories(models);
    link_model(fixture_model("padded.onnx"), models / MODEL_NAME);
    // Two copies of one tree, the same name from their working folders: one for the job array,
    // one for a single run.
    const fs::path shared = box.sandbox / "array";
    const fs::path single = box.sandbox / "single";
    make_tree(shared / "Scans");
    fs::create_directories(single);
    fs::copy(shared / "Scans", single / "Scans", fs::copy_options::recursive);

    ProgramRun one{{cli_tool().string(), "--recursive", "--json", "Scans"},
                   {{"LOCALAPPDATA", appdata.string()}},
                   single};
    const ProgramResult whole = run_program(one);
    ASSERT_EQ(whole.status, 0) << whole.err;

    std::vector<std::string> pids;
    std::vector<std::string> merged;
    {
        OneMachineSlurm slurm(box.sandbox / "slurm");
        pids = slurm.pids();
        fs::create_directories(shared / "out");
        write_text(shared / "task.sh",
                   "#!/bin/sh\n"
                   "exec \"$TILTORA_CLI\" --recursive --shard \"$SLURM_ARRAY_TASK_ID/3\" --json "
                   "Scans\n");
        const HostResult array = slurm.client(
            "TILTORA_CLI=" + host_arg(cli_tool()) + " LOCALAPPDATA=" + host_arg(appdata) +
            " timeout 180 sbatch --wait --array=0-2 --chdir=" + host_arg(shared) +
            " --output=" + host_arg(shared / "out" / "%a.jsonl") +
            " --error=" + host_arg(shared / "out" / "%a.err") + " " + host_arg(shared / "task.sh"));
        ASSERT_EQ(array.status, 0)
            << array.output << read_text(box.sandbox / "slurm" / "slurmd.out");
        for (int task = 0; task < 3; ++task) {
            const fs::path out = shared / "out" / (std::to_string(task) + ".jsonl");
            const std::vector<std::string> lines = lines_of(out);
            ASSERT_FALSE(lines.empty())
                << task << read_text(shared / "out" / (std::to_string(task) + ".err"));
            EXPECT_EQ(
                lines.back().rfind("{\"summary\":true,\"finished\":true,\"exit_status\":0,", 0), 0u)
                << lines.back();
            merged.insert(merged.end(), lines.begin(), lines.end() - 1);
        }
    }
    // Nothing that the test started runs on.
    ASSERT_EQ(pids.size(), 3u);
    for (const std::string& pid : pids) {
        ASSERT_FALSE(pid.empty());
        const fs::path status = fs::path("/proc") / pid / "status";
        EXPECT_FALSE(fs::exists(status)) << read_text(status);
    }

    // Every photo once, and the same lines as one run's.
    std::vector<std::string> expected;
    std::istringstream text(whole.out);
    for (std::string line; std::getline(text, line);)
        expected.push_back(line);
    ASSERT_FALSE(expected.empty());
    expected.pop_back();  // the summary
    EXPECT_EQ(expected.size(), 17u);
    std::sort(merged.begin(), merged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(merged, expected);
    EXPECT_EQ(std::set<std::string>(merged.begin(), merged.end()).size(), merged.size());
    // The photos and review lists are as one run leaves them, and every folder's undo gives back
    // what was turned in it.
    EXPECT_EQ(files_below(shared / "Scans"), files_below(single / "Scans"));
    for (const fs::path& folder :
         {fs::path(), fs::path("a"), fs::path("b"), fs::path("c"), fs::path("c") / "d"})
        EXPECT_EQ(undo_size(shared / "Scans" / folder).photos, 2u) << folder;
}

#endif

}  // namespace
}  // namespace tiltora::test
