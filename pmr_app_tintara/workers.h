#pragma once

// The background work of the look engine: four pool tasks (load a photo, render a look on a
// preview, render one thumbnail per look, export photos) and the one hub that reports their
// results. The hub's signals carry every result and failure text back to the GUI thread.
//
// Tasks are QRunnables that the window creates in the GUI thread and starts once on a
// QThreadPool, which deletes them after run() (autoDelete stays on). A task touches no widget,
// holds no lock of its own and reports only through the hub. No exception leaves run(): input
// and output errors and value errors become the texts below, any other error ends the task
// quietly, without a further signal and without a log entry.

#include <pmr_app_tintara/rgb_image.h>

#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QThreadPool>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pmr_app_tintara {

class Look;
class LutFilter;

// Longest side, in pixels, of the preview made for each opened photo.
inline constexpr int PREVIEW_MAX_SIDE = 1600;
// Longest side of the small copy of a preview from which the look thumbnails are rendered.
inline constexpr int LOOK_THUMB_SIDE = 96;
// Longest side of a photo's icon in the photo list (the list shows icons of 64 × 64).
inline constexpr int PHOTO_ICON_SIDE = 64;

// The record of one export run: the paths written and one error text per failed source, both
// in source order. Filled by the export task, then handed over by value through export_done.
struct ExportResult
{
    std::vector<std::filesystem::path> written;
    std::vector<std::string> errors; // UTF-8

    bool operator==(const ExportResult &) const = default;
};

class Hub;
// The shared handle on the hub that the window and every task hold. Whoever releases it last,
// the hub is destroyed in its own thread: directly when that is the releasing thread, else
// through deleteLater() (a task finishing after the window has gone).
using HubPtr = std::shared_ptr<Hub>;

// The one signal object of the background tasks. It lives in the thread that made it (the GUI
// thread) and has no parent; make it with make_hub(). The tasks emit from pool threads, so
// receivers in the GUI thread get every call queued, in the order each task emitted them.
class Hub : public QObject
{
    Q_OBJECT

    friend HubPtr make_hub();

Q_SIGNALS:
    // The path as text (pmr_0::qstring_of of the task's path: unchanged, and exact whatever its
    // bytes), the preview itself (shared, never changed again) and the photo's icon.
    void photo_loaded(const QString &path, const pmr_app_tintara::RgbImagePtr &preview,
                      const QImage &icon);
    void rendered(int token, const QImage &image);
    void look_thumb(int token, const QString &key, const QImage &image);
    void export_progress(int done, int total);
    void export_done(const pmr_app_tintara::ExportResult &result);
    void failure(const QString &message);
    // The photo at `path` (as photo_loaded gives it) cannot be opened; `message` is the text of
    // the failure signal emitted just before it.
    void photo_failed(const QString &path, const QString &message);
    // The render of `token` failed and emits no rendered; the failure signal emitted just before
    // it says why.
    void render_failed(int token);

private:
    Hub() = default;
};

// A new hub in the calling thread, with no parent, owned by the returned handle (see HubPtr).
// Registers the meta-types that travel through its signals. Call it in the GUI thread.
HubPtr make_hub();

// The image as a QImage of the same size in Format_RGB888 that owns its pixels (one deep copy;
// the result does not refer to `image`). Any thread. A null image gives a null QImage.
QImage to_qimage(const RgbImage &image);

// Opens the photo at `path` and emits photo_loaded with its preview (at most PREVIEW_MAX_SIDE)
// and an icon made from that preview (at most PHOTO_ICON_SIDE); on failure emits failure with
// "Cannot open <file name>: <error>", the error without the path that it may name, then
// photo_failed with the path and that text.
class LoadPhotoTask : public QRunnable
{
public:
    LoadPhotoTask(HubPtr hub, std::filesystem::path path);
    void run() override;

    const HubPtr hub;
    const std::filesystem::path path;
};

// Applies `look` (none: no look) at `strength` (0.0 to 1.0) to `preview`, which it shares with
// the caller, and emits rendered(token, image); on failure emits failure with
// "Cannot apply look: <error>", where the error of a table that cannot be read or parsed starts
// with the name of the look's file ("warm.cube: No such file or directory"), then
// render_failed(token).
class RenderTask : public QRunnable
{
public:
    RenderTask(HubPtr hub, int token, RgbImagePtr preview, std::shared_ptr<Look> look,
               double strength);
    void run() override;

    const HubPtr hub;
    const int token;
    const RgbImagePtr preview;
    const std::shared_ptr<Look> look;
    const double strength;
};

// Starts `task` on `pool` (which takes it over) so that the preview answers at once: ahead of
// the loads and thumbnail runs queued there, and, while every thread of the pool is busy, on
// one thread more than the pool's maximum rather than after a running load. Only one render
// runs on such an extra thread at a time; a render started meanwhile waits first in the queue.
// Call it from the thread that starts the pool's tasks.
void start_render(QThreadPool &pool, RenderTask *task);

// Renders every look at full strength on `small`, one copy of the preview of at most
// LOOK_THUMB_SIDE pixels made by the constructor in the constructing thread, and emits
// look_thumb(token, key, image) per look, in order. A look whose table cannot be built or
// applied gets no thumbnail and no text. No signal marks the end of the run.
class LookThumbsTask : public QRunnable
{
public:
    LookThumbsTask(HubPtr hub, int token, const RgbImagePtr &preview,
                   std::vector<std::shared_ptr<Look>> looks);
    void run() override;

    const HubPtr hub;
    const int token;
    const std::vector<std::shared_ptr<Look>> looks;
    // Null when the preview is null or could not be reduced: the run then emits nothing.
    RgbImagePtr small;
};

// The least budget of an export run: the most bytes of pixels that the photos of one run being
// written at the same time may hold together (see ExportTask).
inline constexpr std::size_t EXPORT_MEMORY_BUDGET = std::size_t(512) << 20;
// The share of the machine's physical memory that is a run's budget where that is more.
inline constexpr std::size_t EXPORT_MEMORY_SHARE = 8;

// The budget of an export run: an EXPORT_MEMORY_SHARE-th of the machine's physical memory, read
// once, never below EXPORT_MEMORY_BUDGET (nor where the memory cannot be told). Any thread.
std::size_t export_memory_budget();

namespace detail {
// export_memory_budget() of a machine with `physical_bytes` of memory (0: unknown).
std::size_t memory_budget_for(std::uint64_t physical_bytes);
} // namespace detail

// How many photos an export run writes at the same time unless told otherwise: enough to keep
// every hardware thread busy, at least 1. One photo keeps about one and a half busy: its decoder
// all the time, and its encoder, into whose threads the look goes, for about half of it, being
// faster or waiting for the decoder's rows.
std::size_t export_photos_at_once();

// Exports every source at full size with `look` (none: no look) at `strength` into `folder` as
// `fmt` (a key of EXPORT_FORMATS). Emits export_progress(done, total) after every source and
// then export_done(result). A source that fails adds "<file name>: <error>" to the errors and
// the run goes on; a source whose target file name an earlier source of the same run already
// wrote fails the same way instead of replacing that file, and so does one whose target is
// another source of the run or one of `open_photos`. When the look's table cannot be
// built, the run exports nothing and emits only failure with "Cannot apply look: <error>", the
// error naming the look's file as RenderTask's does.
//
// Several photos are written at the same time by threads of the run, up to `parallel_sources` of
// them (0: export_photos_at_once()), within `memory_budget`. What each holds is estimated from its
// header: a band of rows for an upright photo, which streams from decoder to encoder, the whole
// image for one that must be turned; one photo above the budget is written alone. No more than
// twice as many are written ahead of the one whose turn it is. Each takes its target's place in
// source order, so files, signals and texts are those of one photo after another. The run itself
// stays one task: run() returns when all of its photos are done. The worker pool stays free for the
// look of the preview meanwhile.
class ExportTask : public QRunnable
{
public:
    ExportTask(HubPtr hub, std::vector<std::filesystem::path> sources, std::shared_ptr<Look> look,
               double strength, std::filesystem::path folder, std::string fmt);
    void run() override;

    const HubPtr hub;
    const std::vector<std::filesystem::path> sources;
    const std::shared_ptr<Look> look;
    const double strength;
    const std::filesystem::path folder;
    const std::string fmt;
    // Set before the start, if at all. The photos open in the window (the sources among them or
    // not): files that the run must not replace.
    std::vector<std::filesystem::path> open_photos;
    std::size_t parallel_sources = 0;
    std::size_t memory_budget = export_memory_budget();
};

} // namespace pmr_app_tintara

Q_DECLARE_METATYPE(pmr_app_tintara::RgbImagePtr)
Q_DECLARE_METATYPE(pmr_app_tintara::ExportResult)
