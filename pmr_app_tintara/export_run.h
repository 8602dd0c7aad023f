#pragma once

// The scheduler of an export run: the threads that write several of its photos at once within
// its memory budget, and the order in which each then takes its target's place, one source after
// another. ExportTask's; its lock guards its state.

#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/pending_file.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pmr_app_tintara {

class LutFilter;

// One source of an export run, from the decision on its target to the end of its job.
struct SourceExport
{
    std::filesystem::path source;
    std::filesystem::path target;
    std::string refusal; // a clash with another photo, found before any write
    // Set by its job, under the run's lock:
    bool done = false;
    std::optional<PendingFile> file;  // the photo written, waiting to take the target's place
    std::optional<std::string> error; // the text of an input/output or value error
    bool no_space = false;            // that error was a lack of room on the disk
    bool fatal = false;               // an error of another kind
};

class ExportThreads;

// What an export run shares with the threads that write its photos. Each of them takes the next
// source not taken yet and writes it, as long as the sources taken stay within `ahead` of the
// one whose turn it is to take its target's place, and the photos being written within the
// memory budget (one photo alone may exceed it). Between sources, and until the run ends, they
// remove the files that the run's photos replaced, under the names their PendingFile gave them:
// removing a large file takes a while on some file systems, which would delay each photo's
// turn to take its target's place.
struct ExportRun
{
    std::mutex mutex;
    // A source is done, taken or put in place; a replaced file is given; or the run ends.
    std::condition_variable changed;
    std::vector<SourceExport> sources;
    std::size_t taken = 0;    // sources handed to a thread
    std::size_t in_place = 0; // sources whose turn is over
    std::size_t running = 0;
    std::size_t running_bytes = 0;
    std::vector<std::filesystem::path> replaced; // to be removed
    bool ending = false;                         // no further source is taken
    bool alone = false;                          // one photo at a time from now on
    std::size_t restarts = 0;                    // calls of write_alone_from()

    std::size_t ahead = 1;
    std::size_t budget = 0;
    int encoder_threads = 0; // per photo
    std::shared_ptr<const LutFilter> lut;
    std::string title;
    double strength = 0;
    std::filesystem::path folder;
    std::string fmt;

    // Takes and writes sources, and removes replaced files, until the run ends; any thread.
    void serve();

    // The source `next`, whose turn it is (those before it in their places), once its job is
    // done: written by `threads`, or here where there are none. A photo that found no room on the
    // disk beside others being written is written again alone first (write_alone_from()). The
    // caller's thread, which does not hold the lock.
    SourceExport &turn_of(std::size_t next, const ExportThreads &threads);

    // After the turn of `next`: the sources up to it are in their places.
    void put_in_place(std::size_t next);

    // A file that a photo replaced, under the name that its PendingFile gave it (none: empty),
    // for the threads to remove.
    void give_replaced(std::filesystem::path name);

    // Removes the replaced files that no thread took; once the run's threads have ended.
    void remove_replaced();

    // After the photo whose turn it is (`next`, those before it in their places) found no room
    // on the disk while others of the run were being written: from now on the run writes one
    // photo at a time, as a run of one photo after another would have, and that photo again
    // first. The photos after it give up what they wrote (a lack of room among them, too, may be
    // the others'), and the files that photos replaced go now. False when the run wrote one
    // photo at a time already: the lack of room is the photo's own.
    bool write_alone_from(std::size_t next);

    bool none_left();

    // Writes one source, opened as `photo`, up to the last step; its outcome goes into `one`
    // under the lock, which the caller does not hold.
    void write(SourceExport &one, OpenedPhoto photo);
};

// The threads that write the photos of a run. However the run ends, they have ended before it.
class ExportThreads
{
public:
    ExportThreads(ExportRun &run, std::size_t count);
    ~ExportThreads();
    ExportThreads(const ExportThreads &) = delete;
    ExportThreads &operator=(const ExportThreads &) = delete;

    bool empty() const { return _threads.empty(); }

private:
    ExportRun &_run;
    std::vector<std::thread> _threads;
};

} // namespace pmr_app_tintara
