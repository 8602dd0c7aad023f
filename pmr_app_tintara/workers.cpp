#include <pmr_app_tintara/workers.h>

#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/imaging.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/utf8_paths.h>

#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace pmr_app_tintara {

namespace {

const std::string CANNOT_OPEN = "Cannot open ";
const std::string CANNOT_APPLY_LOOK = "Cannot apply look: ";
const std::string NAME_TAKEN = "another photo of this export was already written as ";
const std::string REPLACES_OTHER_SOURCE = "the export would replace the photo ";

using pmr_0::utf8_of;

QString text_of(const std::string &utf8)
{
    return QString::fromStdString(utf8);
}

// Runs `body`; an input/output error or a value error, the kinds that the tasks turn into
// texts, goes to `on_error` with its message instead. Returns whether `body` ran to its end.
template<typename Body, typename OnError>
bool reporting_errors(Body &&body, OnError &&on_error)
{
    try {
        body();
        return true;
    } catch (const pmr_0::IoError &error) {
        on_error(error.message());
    } catch (const pmr_0::ValueError &error) {
        on_error(error.message());
    }
    return false;
}

// The look's table. The error of a table that cannot be read or parsed names the look's file,
// as the texts of photos that cannot be opened name theirs.
std::shared_ptr<const LutFilter> lut_filter_of(const Look &look)
{
    const auto named = [&](const pmr_0::Error &error) {
        return utf8_of(look.source.filename()) + ": " + error.message();
    };
    try {
        return look.lut_filter();
    } catch (const pmr_0::IoError &error) {
        throw pmr_0::IoError(named(error));
    } catch (const pmr_0::ValueError &error) {
        throw pmr_0::ValueError(named(error));
    }
}

// Whether `a` and `b` name the same file (however spelled).
bool same_file(const std::filesystem::path &a, const std::filesystem::path &b)
{
    std::error_code ec;
    return a == b || std::filesystem::equivalent(a, b, ec);
}

// Whether `target` is (the same file as) one of `paths`.
bool same_file_as_any(const std::filesystem::path &target,
                      const std::vector<std::filesystem::path> &paths)
{
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::filesystem::path &path) { return same_file(path, target); });
}

// One source of an export run, from the decision on its target to the end of its job.
struct SourceExport
{
    std::filesystem::path source;
    std::filesystem::path target;
    std::string refusal; // a clash with another photo of the run, found before any write
    // Set by its job, under the run's lock:
    bool done = false;
    std::optional<PendingFile> file;  // the photo written, waiting to take the target's place
    std::optional<std::string> error; // the text of an input/output or value error
    bool no_space = false;            // that error was a lack of room on the disk
    bool fatal = false;               // an error of another kind
};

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
    void serve()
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

    // A file that a photo replaced, under the name that its PendingFile gave it (none: empty),
    // for the threads to remove.
    void give_replaced(std::filesystem::path name)
    {
        if (name.empty())
            return;
        {
            std::lock_guard lock(mutex);
            replaced.push_back(std::move(name));
        }
        changed.notify_all(); // some threads may wait for other things
    }

    // Removes the replaced files that no thread took; once the run's threads have ended.
    void remove_replaced()
    {
        for (const std::filesystem::path &name : replaced) {
            std::error_code ignored;
            std::filesystem::remove(name, ignored);
        }
        replaced.clear();
    }

    // After the photo whose turn it is (`next`, those before it in their places) found no room
    // on the disk while others of the run were being written: from now on the run writes one
    // photo at a time, as a run of one photo after another would have, and that photo again
    // first. The photos after it give up what they wrote (a lack of room among them, too, may be
    // the others'), and the files that photos replaced go now. False when the run wrote one
    // photo at a time already: the lack of room is the photo's own.
    bool write_alone_from(std::size_t next)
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

    bool none_left()
    {
        std::lock_guard lock(mutex);
        return taken >= sources.size();
    }

    // Writes one source, opened as `photo`, up to the last step; its outcome goes into `one`
    // under the lock, which the caller does not hold.
    void write(SourceExport &one, OpenedPhoto photo)
    {
        std::optional<PendingFile> file;
        std::optional<std::string> error;
        bool no_space = false;
        bool fatal = false;
        try {
            file.emplace(prepare_export(std::move(photo), lut, title, strength, folder, fmt,
                                        encoder_threads));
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
};

// The threads that write the photos of a run. However the run ends, they have ended before it.
class ExportThreads
{
public:
    ExportThreads(ExportRun &run, std::size_t count)
        : _run(run)
    {
        try {
            for (std::size_t i = 0; i < count; ++i)
                _threads.emplace_back([&run] {
                    pmr_0::guarded(pmr_0::GuardReport::silent(), [&run] { run.serve(); });
                });
        } catch (const std::system_error &) {
            // No more threads to be had: the run makes do with those it got, or with its own.
        }
    }
    ~ExportThreads()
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
    ExportThreads(const ExportThreads &) = delete;
    ExportThreads &operator=(const ExportThreads &) = delete;

    bool empty() const { return _threads.empty(); }

private:
    ExportRun &_run;
    std::vector<std::thread> _threads;
};

} // namespace

std::size_t export_photos_at_once()
{
    return std::max<std::size_t>(1, std::size_t(std::thread::hardware_concurrency()) * 2 / 3);
}

HubPtr make_hub()
{
    qRegisterMetaType<RgbImagePtr>();
    qRegisterMetaType<ExportResult>();
    return HubPtr(new Hub, [](Hub *hub) {
        if (QThread::currentThread() == hub->thread())
            delete hub;
        else
            hub->deleteLater();
    });
}

QImage to_qimage(const RgbImage &image)
{
    const int width = image.width();
    const int height = image.height();
    if (width <= 0 || height <= 0)
        return {};
    // A view with the rows exactly width × 3 bytes apart, then one copy in Qt's own layout.
    const QImage view(image.data(), width, height, qsizetype(image.row_bytes()),
                      QImage::Format_RGB888);
    return view.copy();
}

LoadPhotoTask::LoadPhotoTask(HubPtr hub, std::filesystem::path path)
    : hub(std::move(hub))
    , path(std::move(path))
{}

void LoadPhotoTask::run()
{
    pmr_0::guarded(pmr_0::GuardReport::silent(), [this] {
        reporting_errors(
            [this] {
                // The same size as make_preview(open_photo(path).image), decoded already reduced.
                const RgbImagePtr preview = open_preview(path, PREVIEW_MAX_SIDE);
                const QImage icon = to_qimage(*make_preview(*preview, PHOTO_ICON_SIDE));
                // The path's exact text: the window finds the photo by it, whatever its bytes.
                Q_EMIT hub->photo_loaded(pmr_0::qstring_of(path), preview, icon);
            },
            [this](const std::string &message) {
                const QString text =
                    text_of(CANNOT_OPEN + utf8_of(path.filename()) + ": " + message);
                Q_EMIT hub->failure(text);
                Q_EMIT hub->photo_failed(pmr_0::qstring_of(path), text);
            });
    });
}

RenderTask::RenderTask(HubPtr hub, int token, RgbImagePtr preview, std::shared_ptr<Look> look,
                       double strength)
    : hub(std::move(hub))
    , token(token)
    , preview(std::move(preview))
    , look(std::move(look))
    , strength(strength)
{}

void RenderTask::run()
{
    pmr_0::guarded(pmr_0::GuardReport::silent(), [this] {
        reporting_errors(
            [this] {
                const std::shared_ptr<const LutFilter> lut = look ? lut_filter_of(*look) : nullptr;
                // Without a look apply_look hands back the preview as given, so a null one has
                // to be caught here before it is read.
                const RgbImagePtr image = apply_look(preview, lut, strength);
                if (!image)
                    throw pmr_0::ValueError("No image to apply the look to.");
                Q_EMIT hub->rendered(token, to_qimage(*image));
            },
            [this](const std::string &message) {
                Q_EMIT hub->failure(text_of(CANNOT_APPLY_LOOK + message));
                Q_EMIT hub->render_failed(token);
            });
    });
}

void start_render(QThreadPool &pool, RenderTask *task)
{
    if (pool.tryStart(task))
        return;
    // Every thread is busy. Queued first (loads and thumbnail runs have priority 0); unless a
    // render already runs on an extra thread, raising the maximum by one for a moment starts a
    // thread for the front of the queue, which is this render. Past the maximum, that thread
    // ends with its task.
    const bool extra = pool.activeThreadCount() <= pool.maxThreadCount();
    pool.start(task, 1);
    if (extra) {
        const int most = pool.maxThreadCount();
        pool.setMaxThreadCount(most + 1);
        pool.setMaxThreadCount(most);
    }
}

LookThumbsTask::LookThumbsTask(HubPtr hub, int token, const RgbImagePtr &preview,
                               std::vector<std::shared_ptr<Look>> looks)
    : hub(std::move(hub))
    , token(token)
    , looks(std::move(looks))
{
    // Made here, in the creating thread, so the run never reads the window's preview. The
    // constructor runs in a GUI slot, so a failure leaves the task without thumbnails instead.
    if (!preview)
        return;
    try {
        small = make_preview(*preview, LOOK_THUMB_SIDE);
    } catch (const std::exception &) {
    }
}

void LookThumbsTask::run()
{
    pmr_0::guarded(pmr_0::GuardReport::silent(), [this] {
        if (!small)
            return;
        for (const std::shared_ptr<Look> &look : looks) {
            RgbImagePtr thumb;
            if (!reporting_errors([&] { thumb = apply_look(small, look->lut_filter(), 1.0); },
                                  [](const std::string &) {}))
                continue;
            Q_EMIT hub->look_thumb(token, text_of(look->key()), to_qimage(*thumb));
        }
    });
}

ExportTask::ExportTask(HubPtr hub, std::vector<std::filesystem::path> sources,
                       std::shared_ptr<Look> look, double strength, std::filesystem::path folder,
                       std::string fmt)
    : hub(std::move(hub))
    , sources(std::move(sources))
    , look(std::move(look))
    , strength(strength)
    , folder(std::move(folder))
    , fmt(std::move(fmt))
{}

void ExportTask::run()
{
    pmr_0::guarded(pmr_0::GuardReport::silent(), [this] {
        ExportResult result;
        std::shared_ptr<const LutFilter> lut;
        std::string title;
        if (look) {
            // Without its table the look cannot be exported at all: say so once, write nothing.
            if (!reporting_errors([&] { lut = lut_filter_of(*look); },
                                  [this](const std::string &message) {
                                      Q_EMIT hub->failure(text_of(CANNOT_APPLY_LOOK + message));
                                  }))
                return;
            title = look->title;
        }

        // What an export killed mid-write left here goes before this run writes its own.
        if (!sources.empty())
            remove_stale_temporary_files(folder);

        // Every target is decided before the first write, in source order. An unknown format's
        // KeyError ends the run here, as export_photo() would. A target must not replace
        // another photo of the run (x.jpg exported as PNG next to x.png); export_photo() itself
        // refuses to replace its own source.
        const auto run = std::make_shared<ExportRun>();
        run->sources.reserve(sources.size());
        for (const std::filesystem::path &source : sources) {
            SourceExport &one = run->sources.emplace_back();
            one.source = source;
            one.target = export_target(source, lut != nullptr, title, folder, fmt);
            if (!same_file(one.target, source) && same_file_as_any(one.target, sources)) {
                one.refusal = REPLACES_OTHER_SOURCE + utf8_of(one.target.filename());
                one.done = true;
            }
        }

        // The photos are written by threads of the run, several at once; what they wrote takes
        // its target's place here, one source after another, so that everything seen (files,
        // progress, texts) is what a run of one photo at a time gives.
        const std::size_t limit = parallel_sources > 0 ? parallel_sources : export_photos_at_once();
        run->ahead = 2 * limit;
        // The hardware threads shared out among the photos being written, their look included,
        // at least 2 for each.
        if (limit > 1)
            run->encoder_threads = int(std::max<std::size_t>(
                2, (std::max(1u, std::thread::hardware_concurrency()) + limit - 1) / limit));
        run->budget = memory_budget;
        run->lut = lut;
        run->title = title;
        run->strength = strength;
        run->folder = folder;
        run->fmt = fmt;
        const std::size_t total = run->sources.size();
        run->alone = std::min(limit, total) <= 1;
        const ExportThreads threads(*run, std::min(limit, total));
        for (std::size_t next = 0; next < total;) {
            SourceExport &one = run->sources[next];
            if (threads.empty() && !one.done)
                run->write(one, OpenedPhoto(one.source));
            {
                std::unique_lock lock(run->mutex);
                run->changed.wait(lock, [&] { return one.done; });
            }
            // The photos written at the same time share the disk: a photo that found no room
            // beside them is written again alone, where one photo after another would have been.
            if (one.no_space && !threads.empty() && run->write_alone_from(next)) {
                std::unique_lock lock(run->mutex);
                run->changed.wait(lock, [&] { return one.done; });
            }
            // Two sources of one run can share a target name (the same stem in two folders):
            // the later one must not replace what an earlier one wrote.
            const std::string name = utf8_of(one.source.filename());
            if (same_file_as_any(one.target, result.written))
                result.errors.push_back(name + ": " + NAME_TAKEN + utf8_of(one.target.filename()));
            else if (!one.refusal.empty())
                result.errors.push_back(name + ": " + one.refusal);
            else if (one.fatal)
                return; // an error of another kind ends the run, as it would end the loop
            else if (one.error)
                result.errors.push_back(name + ": " + *one.error);
            else
                reporting_errors(
                    [&] {
                        run->give_replaced(one.file->commit());
                        result.written.push_back(one.target);
                    },
                    [&](const std::string &message) {
                        result.errors.push_back(name + ": " + message);
                    });
            one.file.reset();
            {
                std::lock_guard lock(run->mutex);
                run->in_place = ++next;
            }
            run->changed.notify_all();
            Q_EMIT hub->export_progress(int(next), int(total));
        }
        Q_EMIT hub->export_done(result);
    });
}

} // namespace pmr_app_tintara
