#include <pmr_app_tintara/workers.h>

#include <algorithm>

#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/guarded_p.h>
#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/imaging.h>

#include <pmr_0/utf8_paths.h>
#include <pmr_0/errors.h>

#include <QThread>

#include <exception>
#include <system_error>
#include <utility>

namespace pmr_app_tintara {

namespace {

const std::string CANNOT_OPEN = "Cannot open ";
const std::string CANNOT_APPLY_LOOK = "Cannot apply look: ";
const std::string NAME_TAKEN = "another photo of this export was already written as ";
const std::string REPLACES_OTHER_SOURCE = "the export would replace the photo ";

using pmr_0::utf8_of;

QString text_of(const std::filesystem::path &path)
{
    return QString::fromStdString(utf8_of(path));
}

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
    detail::guarded([this] {
        reporting_errors(
            [this] {
                // The same size as make_preview(open_photo(path).image), decoded already reduced.
                const RgbImagePtr preview = open_preview(path, PREVIEW_MAX_SIDE);
                const QImage icon = to_qimage(*make_preview(*preview, PHOTO_ICON_SIDE));
                Q_EMIT hub->photo_loaded(text_of(path), preview, icon);
            },
            [this](const std::string &message) {
                Q_EMIT hub->failure(
                    text_of(CANNOT_OPEN + utf8_of(path.filename()) + ": " + message));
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
    detail::guarded([this] {
        reporting_errors(
            [this] {
                const std::shared_ptr<const LutFilter> lut = look ? look->lut_filter() : nullptr;
                // Without a look apply_look hands back the preview as given, so a null one has
                // to be caught here before it is read.
                const RgbImagePtr image = apply_look(preview, lut, strength);
                if (!image)
                    throw pmr_0::ValueError("No image to apply the look to.");
                Q_EMIT hub->rendered(token, to_qimage(*image));
            },
            [this](const std::string &message) {
                Q_EMIT hub->failure(text_of(CANNOT_APPLY_LOOK + message));
            });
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
    } catch (const std::exception &) {
    }
}

void LookThumbsTask::run()
{
    detail::guarded([this] {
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
    detail::guarded([this] {
        ExportResult result;
        std::shared_ptr<const LutFilter> lut;
        std::string title;
        if (look) {
            // Without its table the look cannot be exported at all: say so once, write nothing.
            if (!reporting_errors([&] { lut = look->lut_filter(); },
                                  [this](const std::string &message) {
                                      Q_EMIT hub->failure(text_of(CANNOT_APPLY_LOOK + message));
                                  }))
                return;
            title = look->title;
        }

        // What an export killed mid-write left here goes before this run writes its own.
        if (!sources.empty())
            remove_stale_temporary_files(folder);

        const int total = int(sources.size());
        int done = 0;
        for (const std::filesystem::path &source : sources) {
            const std::string name = utf8_of(source.filename());
            const auto export_one = [&] {
                // Two sources of one run can share a target name (the same stem in two
                // folders): the later one must not replace what the earlier one wrote. Nor may
                // a target replace another photo of the run (x.jpg exported as PNG next to
                // x.png); export_photo() itself refuses to replace its own source. An unknown
                // format's KeyError ends the run, as export_photo() would.
                const std::filesystem::path target =
                    export_target(source, lut != nullptr, title, folder, fmt);
                if (same_file_as_any(target, result.written))
                    result.errors.push_back(name + ": " + NAME_TAKEN + utf8_of(target.filename()));
                else if (!same_file(target, source) && same_file_as_any(target, sources))
                    result.errors.push_back(name + ": " + REPLACES_OTHER_SOURCE +
                                            utf8_of(target.filename()));
                else
                    result.written.push_back(
                        export_photo(source, lut, title, strength, folder, fmt));
            };
            reporting_errors(export_one, [&](const std::string &message) {
                result.errors.push_back(name + ": " + message);
            });
            Q_EMIT hub->export_progress(++done, total);
        }
        Q_EMIT hub->export_done(result);
    });
}

} // namespace pmr_app_tintara
