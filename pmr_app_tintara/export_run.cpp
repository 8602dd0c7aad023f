#include <pmr_app_tintara/export_run.h>

#include <pmr_app_tintara/imaging.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace pmr_app_tintara {

namespace {

// The pixel memory a photo's export holds, from its header; 0 for a file whose header cannot be
// read (its export fails at once).
std::size_t estimated_bytes(const OpenedPhoto &photo)
{
    try {
        return photo.bytes();
    } catch (...) {
        return 0;
    }
}

} // namespace

void ExportRun::serve()
{
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] {
            return ending || !replaced.empty() ||
                   (taken < sources.size() && taken < in_place + ahead);
        });
        if (!replaced.empty()) {
            const std::filesystem::path name = std::move(replaced.back());
            replaced.pop_back();
            lock.unlock();
            std::error_code ignored;
            std::filesystem::remove(name, ignored);
            lock.lock();
            continue;
        }
        if (ending)
            return;
        const std::size_t taken_in = restarts;
        SourceExport &one = sources[taken++];
        if (one.done) // refused
            continue;
        lock.unlock();
        // Opened once, for its estimate and its export: the file written is the one whose
        // memory was counted, whatever takes its name meanwhile. Each thread holds one
        // photo open at a time.
        OpenedPhoto photo(one.source);
        const std::size_t bytes = estimated_bytes(photo);
        lock.lock();
        changed.wait(lock,
                     [&] { return ending || running == 0 || running_bytes + bytes <= budget; });
        if (ending)
            return;
        if (restarts != taken_in) // given back meanwhile by write_alone_from()
            continue;
        ++running;
        running_bytes += bytes;
        lock.unlock();
        write(one, std::move(photo));
        lock.lock();
        --running;
        running_bytes -= bytes;
        changed.notify_all();
    }
}

SourceExport &ExportRun::turn_of(std::size_t next, const ExportThreads &threads)
{
    SourceExport &one = sources[next];
    if (threads.empty() && !one.done)
        write(one, OpenedPhoto(one.source));
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return one.done; });
    }
    // The photos written at the same time share the disk: a photo that found no room beside
    // them is written again alone, where one photo after another would have been.
    if (one.no_space && !threads.empty() && write_alone_from(next)) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return one.done; });
    }
    return one;
}

void ExportRun::put_in_place(std::size_t next)
{
    {
        std::lock_guard lock(mutex);
        in_place = next + 1;
    }
    changed.notify_all();
}

void ExportRun::give_replaced(std::filesystem::path name)
{
    if (name.empty())
        return;
    {
        std::lock_guard lock(mutex);
        replaced.push_back(std::move(name));
    }
    changed.notify_all(); // some threads may wait for other things
}

void ExportRun::remove_replaced()
{
    for (const std::filesystem::path &name : replaced) {
        std::error_code ignored;
        std::filesystem::remove(name, ignored);
    }
    replaced.clear();
}

bool ExportRun::write_alone_from(std::size_t next)
{
    std::vector<std::filesystem::path> names;
    {
        std::unique_lock lock(mutex);
        if (alone)
            return false;
        alone = true;
        ahead = 1;
        ++restarts;
        changed.wait(lock, [this] { return running == 0; });
        for (std::size_t k = next; k < taken; ++k) {
            SourceExport &later = sources[k];
            if (!later.refusal.empty())
                continue;
            later.done = false;
            later.file.reset();
            later.error.reset();
            later.no_space = false;
            later.fatal = false;
        }
        taken = std::min(taken, next);
        names.swap(replaced);
    }
    for (const std::filesystem::path &name : names) {
        std::error_code ignored;
        std::filesystem::remove(name, ignored);
    }
    changed.notify_all();
    return true;
}

bool ExportRun::none_left()
{
    std::lock_guard lock(mutex);
    return taken >= sources.size();
}

void ExportRun::write(SourceExport &one, OpenedPhoto photo)
{
    std::optional<PendingFile> file;
    std::optional<std::string> error;
    bool no_space = false;
    bool fatal = false;
    try {
        file.emplace(
            prepare_export(std::move(photo), lut, title, strength, folder, fmt, encoder_threads));
        // The file is flushed when it takes its target's place, so that this thread goes on
        // to the next source; with none left to take, it waits for the disk here instead,
        // beside the other threads, rather than each photo in turn at the end of the run.
        if (none_left())
            file->flush();
        file->hold_replaced();
    } catch (const NoSpaceError &e) {
        error = e.message();
        no_space = true;
    } catch (const pmr_0::IoError &e) {
        error = e.message();
    } catch (const pmr_0::ValueError &e) {
        error = e.message();
    } catch (...) {
        fatal = true;
    }
    std::lock_guard lock(mutex);
    if (file && !error && !fatal)
        one.file.emplace(std::move(*file));
    one.error = std::move(error);
    one.no_space = no_space;
    one.fatal = fatal;
    one.done = true;
}

ExportThreads::ExportThreads(ExportRun &run, std::size_t count)
    : _run(run)
{
    try {
        for (std::size_t i = 0; i < count; ++i)
            _threads.emplace_back(
                [&run] { pmr_0::guarded(pmr_0::GuardReport::silent(), [&run] { run.serve(); }); });
    } catch (const std::system_error &) {
        // No more threads to be had: the run makes do with those it got, or with its own.
    }
}

ExportThreads::~ExportThreads()
{
    {
        std::lock_guard lock(_run.mutex);
        _run.ending = true;
    }
    _run.changed.notify_all();
    for (std::thread &thread : _threads)
        thread.join();
    _run.remove_replaced();
}

} // namespace pmr_app_tintara
