// A child process that a run owns: started in a process group of its own, its standard output and error
// on pipes, with a private temporary folder. Whatever way its owner ends (a normal end, Stop, Abort, an
// exception), destroying it ends the whole group, reaps the process and removes the folder, so no worker
// outlives the run that started it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vellumor {

// The folder for temporary files: $TMPDIR, $TMP, $TEMP or $TEMPDIR when set, else /tmp. Never throws,
// whether or not the folder exists.
std::string SystemTempFolder();

class TWorkerProcess {
public:
    TWorkerProcess() = default;
    // Kill, then Reap.
    ~TWorkerProcess();
    TWorkerProcess(const TWorkerProcess&) = delete;
    TWorkerProcess& operator=(const TWorkerProcess&) = delete;

    // Makes a private folder in SystemTempFolder() and starts argv[0] (a name without "/"
    // is looked up on PATH) with the arguments argv, the environment env plus TMPDIR, TEMP and TMP naming
    // that folder, standard input on /dev/null, every signal at its default and none blocked. Returns an
    // empty string, or why it could not start (then nothing is left behind).
    std::string Start(const std::vector<std::string>& argv, std::vector<std::string> env);

    // Started and not yet reaped.
    bool Alive() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Read ends of the output and error pipes; -1 once closed (whoever reads them closes them at their end).
    int& OutFd() { return outFd_; }
    int& ErrFd() { return errFd_; }
    bool PipesClosed() const { return outFd_ < 0 && errFd_ < 0; }
    // Readable once the process has ended (a pidfd), so that its end can be waited for with its pipes;
    // -1 where the system has none.
    int EndFd() const { return pidFd_; }
    const std::string& TempFolder() const { return tmpDir_; }

    // Ends the process and everything in its group at once (SIGKILL). Nothing once reaped.
    void Kill();
    // Closes the pipes and collects the ended process: waits for it when `block`, else returns false at
    // once while it runs. Once collected, its wait status is kept and the private folder removed; true.
    bool Reap(bool block);
    // The wait status of the collected process (0 when it could not be collected).
    int Status() const { return status_; }

private:
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1, pidFd_ = -1;
    int status_ = 0;
    std::string tmpDir_;
};

} // namespace vellumor
