#include <pmr_app_tintara/workers.h>

#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/imaging.h>

#include <pmr_0/errors.h>

#include <QLoggingCategory>
#include <QThread>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

Q_LOGGING_CATEGORY(lc_workers, "pmr_app_tintara.workers")

namespace pmr_app_tintara {

namespace {

const std::string CANNOT_OPEN = "Cannot open ";
const std::string CANNOT_APPLY_LOOK = "Cannot apply look: ";
const std::string NAME_TAKEN = "another photo of this export was already written as ";

// Paths cross into texts as UTF-8 (the native form on Linux, converted on Windows).
std::string utf8_of(const std::filesystem::path &path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

QString text_of(const std::filesystem::path &path)
{
    return QString::fromStdString(utf8_of(path));
}

QString text_of(const std::string &utf8)
{
    return QString::fromStdString(utf8);
}

// The end of every run(): an error of a kind the task does not turn into a text ends the run
// here, so that nothing reaches the pool's thread.
template<typename Body>
void run_guarded(const char *task, Body &&body) noexcept
{
    try {
        body();
    } catch (const std::exception &error) {
        qCWarning(lc_workers, "%s ended by an unexpected error: %s", task, error.what());
    } catch (...) {
        qCWarning(lc_workers, "%s ended by an unexpected error", task);
    }
}

// The path export_photo() writes `source` to; no value for a format it does not know (it then
// fails by itself).
std::optional<std::filesystem::path> export_target(const std::filesystem::path &source,
                                                   bool has_look, const std::string &title,
                                                   const std::filesystem::path &folder,
                                                   const std::string &fmt)
{
    for (const auto &[name, format] : EXPORT_FORMATS)
        if (name == fmt)
            return folder / export_file_name(source, has_look, title, format.suffix);
    return std::nullopt;
}

// Whether `target` is (the same file as) one of the paths an export run already wrote.
bool already_written(const std::filesystem::path &target,
                     const std::vector<std::filesystem::path> &written)
{
    for (const std::filesystem::path &path : written) {
        if (path == target)
            return true;
        std::error_code ec;
        if (std::filesystem::equivalent(path, target, ec))
            return true;
    }
    return false;
}

} // namespace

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
    run_guarded("LoadPhotoTask", [this] {
        try {
            // The same size as make_preview(open_photo(path).image), decoded already reduced.
            const RgbImagePtr preview = open_preview(path, PREVIEW_MAX_SIDE);
            const QImage icon = to_qimage(*make_preview(*preview, PHOTO_ICON_SIDE));
            Q_EMIT hub->photo_loaded(text_of(path), preview, icon);
        } catch (const pmr_0::IoError &error) {
            Q_EMIT hub->failure(
                text_of(CANNOT_OPEN + utf8_of(path.filename()) + ": " + error.what()));
        } catch (const pmr_0::ValueError &error) {
            Q_EMIT hub->failure(
                text_of(CANNOT_OPEN + utf8_of(path.filename()) + ": " + error.what()));
        }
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
    run_guarded("RenderTask", [this] {
        try {
            const std::shared_ptr<const LutFilter> lut = look ? look->lut_filter() : nullptr;
            Q_EMIT hub->rendered(token, to_qimage(*apply_look(preview, lut, strength)));
        } catch (const pmr_0::IoError &error) {
            Q_EMIT hub->failure(text_of(CANNOT_APPLY_LOOK + error.what()));
        } catch (const pmr_0::ValueError &error) {
            Q_EMIT hub->failure(text_of(CANNOT_APPLY_LOOK + error.what()));
        }
    });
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
    } catch (const std::exception &error) {
        qCWarning(lc_workers, "Cannot reduce the preview for look thumbnails: %s", error.what());
    }
}

void LookThumbsTask::run()
{
    run_guarded("LookThumbsTask", [this] {
        if (!small)
            return;
        for (const std::shared_ptr<Look> &look : looks) {
            RgbImagePtr thumb;
            try {
                thumb = apply_look(small, look->lut_filter(), 1.0);
            } catch (const pmr_0::IoError &) {
                continue;
            } catch (const pmr_0::ValueError &) {
                continue;
            }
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
    run_guarded("ExportTask", [this] {
        ExportResult result;
        std::shared_ptr<const LutFilter> lut;
        std::string title;
        if (look) {
            // Without its table the look cannot be exported at all: say so once, write nothing.
            try {
                lut = look->lut_filter();
            } catch (const pmr_0::IoError &error) {
                Q_EMIT hub->failure(text_of(CANNOT_APPLY_LOOK + error.what()));
                return;
            } catch (const pmr_0::ValueError &error) {
                Q_EMIT hub->failure(text_of(CANNOT_APPLY_LOOK + error.what()));
                return;
            }
            title = look->title;
        }

        const int total = int(sources.size());
        int done = 0;
        for (const std::filesystem::path &source : sources) {
            const std::string name = utf8_of(source.filename());
            try {
                // Two sources of one run can share a target name (the same stem in two
                // folders): the later one must not replace what the earlier one wrote.
                const std::optional<std::filesystem::path> target =
                    export_target(source, lut != nullptr, title, folder, fmt);
                if (target && already_written(*target, result.written))
                    result.errors.push_back(name + ": " + NAME_TAKEN + utf8_of(target->filename()));
                else
                    result.written.push_back(
                        export_photo(source, lut, title, strength, folder, fmt));
            } catch (const pmr_0::IoError &error) {
                result.errors.push_back(name + ": " + error.what());
            } catch (const pmr_0::ValueError &error) {
                result.errors.push_back(name + ": " + error.what());
            }
            Q_EMIT hub->export_progress(++done, total);
        }
        Q_EMIT hub->export_done(result);
    });
}

} // namespace pmr_app_tintara
