#include <pmr_app_tintara/workers.h>

#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/export_run.h>
#include <pmr_app_tintara/file_identity.h>
#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/imaging.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/utf8_paths.h>

#include <QThread>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace pmr_app_tintara {

namespace {

constexpr char CANNOT_OPEN[] = "Cannot open ";
constexpr char CANNOT_APPLY_LOOK[] = "Cannot apply look: ";
constexpr char NAME_TAKEN[] = "another photo of this export was already written as ";
constexpr char REPLACES_OTHER_SOURCE[] = "the export would replace the photo ";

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

// The error's text without the photo's path, for a text that names the photo already: a closing
// ": '<path>'" goes, and so does " '<path>'" within it.
std::string without_path(std::string message, const std::filesystem::path &path)
{
    const std::string quoted = "'" + utf8_of(path) + "'";
    for (const std::string &part : {": " + quoted, " " + quoted})
        for (std::size_t at; (at = message.find(part)) != std::string::npos;)
            message.erase(at, part.size());
    return message;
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

} // namespace

std::size_t detail::memory_budget_for(std::uint64_t physical_bytes)
{
    return std::max<std::uint64_t>(EXPORT_MEMORY_BUDGET, physical_bytes / EXPORT_MEMORY_SHARE);
}

std::size_t export_memory_budget()
{
    static const std::size_t budget = [] {
        std::uint64_t physical = 0;
#ifndef Q_OS_WIN
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_bytes = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_bytes > 0)
            physical = std::uint64_t(pages) * std::uint64_t(page_bytes);
#endif
        return detail::memory_budget_for(physical);
    }();
    return budget;
}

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
                const QString text = text_of(CANNOT_OPEN + utf8_of(path.filename()) + ": " +
                                             without_path(message, path));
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
        // another photo of the run or one open in the window (x.jpg exported as PNG next to
        // x.png); export_photo() itself refuses to replace its own source.
        std::vector<std::filesystem::path> kept = sources;
        const std::set<std::filesystem::path> listed(sources.begin(), sources.end());
        for (const std::filesystem::path &open : open_photos)
            if (!listed.contains(open))
                kept.push_back(open);
        const auto run = std::make_shared<ExportRun>();
        run->sources.reserve(sources.size());
        for (const std::filesystem::path &source : sources) {
            SourceExport &one = run->sources.emplace_back();
            one.source = source;
            one.target = export_target(source, lut != nullptr, title, folder, fmt);
            if (!same_file(one.target, source) && same_file_as_any(one.target, kept)) {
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
        for (std::size_t next = 0; next < total; ++next) {
            SourceExport &one = run->turn_of(next, threads);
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
            run->put_in_place(next);
            Q_EMIT hub->export_progress(int(next + 1), int(total));
        }
        Q_EMIT hub->export_done(result);
    });
}

} // namespace pmr_app_tintara
