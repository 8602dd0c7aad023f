// Applying themes to an application. The theme state lives on the application object for its
// whole life, so each scenario runs in a child process with its own QApplication, a fake colour
// scheme reader and its own temporary folder; a child reports failed checks on its standard
// error and exits with their number.

#include <pmr_dui/brand_fonts.h>
#include <pmr_dui/color_scheme.h>
#include <pmr_dui/constants.h>
#include <pmr_dui/interface_zoom.h>
#include <pmr_dui/pmr_dui.h>
#include <pmr_dui/theme.h>

#include <pmr_0/errors.h>
#include <pmr_0/pmr_0.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyle>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using pmr_dui::BrandArea;
using pmr_dui::color_scheme::ColorScheme;

// Every scenario that makes checks returns this count, which turns into the child's exit code;
// run() accepts only 0. A plain global is enough, since a scenario has a process to itself and
// starts from zero.
int failures = 0;

// A failed check does not end the scenario, so later steps still run on the state it left. The
// do/while wrapper makes the macro one statement that takes a semicolon, so it also works in an
// unbraced if.
#define CHILD_CHECK(condition)                                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            ++failures;                                                                            \
        }                                                                                          \
    } while (false)

// Stands in for the platform's setting.
class FakeSchemeReader final : public pmr_dui::color_scheme::SchemeReader
{
public:
    explicit FakeSchemeReader(ColorScheme scheme)
        : _scheme(scheme)
    {}
    ColorScheme scheme() const override { return _scheme; }
    // Emits changed() even when the value stays the same. The scenario on following the scheme
    // sets Dark twice to show that the second signal causes no further apply.
    void set(ColorScheme scheme)
    {
        // The value must be stored before the signal: a directly connected slot runs inside the
        // emit and would otherwise read the old scheme.
        _scheme = scheme;
        Q_EMIT changed();
    }

private:
    ColorScheme _scheme;
};

// Counted by the message handler, so it rises only where information records of the theme category
// are turned on; a scenario sets it to 0 before the step it measures.
int applied_count = 0;
std::string last_warning;

// Qt takes a plain function as message handler, which has no object to write to, hence the globals
// above. While installed it replaces Qt's own output, and messages it does not recognise are
// dropped.
void count_applies(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The null test comes first because building a string_view from a null pointer is undefined.
    // The view compares the text; two const char pointers would compare addresses.
    if (!context.category || std::string_view(context.category) != "pmr_dui.theme")
        return;
    if (type == QtInfoMsg && message.startsWith("theme ") && message.endsWith(" applied"))
        ++applied_count;
    if (type == QtWarningMsg)
        last_warning = message.toStdString();
}

// The application of one scenario, with a fake scheme reader installed before anything reads it.
struct App
{
    // The members are built before this body runs, so the QApplication already exists when the
    // reader is handed to it. The raw pointer has to be taken before the move, after which the
    // local unique_ptr may be empty.
    explicit App(ColorScheme scheme = ColorScheme::Light)
    {
        auto reader = std::make_unique<FakeSchemeReader>(scheme);
        fake = reader.get();
        pmr_dui::color_scheme::use_scheme_reader(app, std::move(reader));
        qInstallMessageHandler(count_applies);
    }

    // The application's own look, for comparing.
    struct Look
    {
        QString style;
        QPalette palette;
        QFont font;
        QString sheet;
        bool operator==(const Look &) const = default;
    };
    Look look() const
    {
        return {QApplication::style()->objectName(), QApplication::palette(), QApplication::font(),
                app.styleSheet()};
    }

    int children_named(const char *class_part) const
    {
        int n = 0;
        for (QObject *child : app.children())
            n += QString(child->metaObject()->className()).contains(class_part);
        return n;
    }

    // The order of these members matters. QApplication keeps a reference to argc and uses argv for
    // its whole life, so both must be built before it and destroyed after it.
    int argc = 1;
    char name[8] = "themed";
    char *argv[2] = {name, nullptr};
    QApplication app{argc, argv};
    FakeSchemeReader *fake = nullptr;
};

QString window_colour()
{
    return QApplication::palette().color(QPalette::Window).name();
}

// The style under a style sheet is hidden behind Qt's style-sheet style: it shows once the
// sheet is cleared.
QString style_under_sheet(QApplication &app)
{
    // Clearing the sheet makes Qt put the underlying style back, so its name can be read; the
    // saved sheet is then set again for the caller.
    const QString sheet = app.styleSheet();
    app.setStyleSheet(QString());
    const QString name = QApplication::style()->objectName();
    app.setStyleSheet(sheet);
    return name;
}

PMR_CHILD(theme_restores_own_look)
{
    App a;
    // A style other than the one soft picks, set before the first theme call, so that a missed
    // restore would show: the own look is "windows", the soft one "fusion".
    QApplication::setStyle("Windows");
    const App::Look own = a.look();
    CHILD_CHECK(own.style == "windows");

    pmr_dui::apply_theme(a.app, "soft", BrandArea::ART);
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "soft");
    CHILD_CHECK(pmr_dui::current_area(a.app) == BrandArea::ART);
    CHILD_CHECK(window_colour() == "#f6f5fc");
    CHILD_CHECK(QApplication::palette().color(QPalette::Highlight).name() == "#9a2f9a");
    CHILD_CHECK(QApplication::font().family() == "Inter");
    CHILD_CHECK(QApplication::font().pointSizeF() == own.font.pointSizeF());
    // There is no own sheet here, so the text starts with the line break that opens the generated
    // part.
    CHILD_CHECK(a.app.styleSheet().startsWith("\nQPushButton { "));
    CHILD_CHECK(a.app.styleSheet().contains("/pmr_dui_theme/check_ffffff.png);"));
    CHILD_CHECK(style_under_sheet(a.app) == "fusion");

    // No area is passed, and the check below finds TECHNOLOGY rather than the ART of the call
    // before: an area does not carry over.
    pmr_dui::apply_theme(a.app, "technical");
    CHILD_CHECK(a.look() == own);
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "technical");
    CHILD_CHECK(pmr_dui::current_area(a.app) == BrandArea::TECHNOLOGY);
    return failures;
}

PMR_CHILD(theme_keeps_own_style_sheet)
{
    App a;
    a.app.setStyleSheet("QLabel { color: red; }");
    pmr_dui::apply_theme(a.app, "soft", BrandArea::ART);
    const QString soft_sheet = a.app.styleSheet();
    CHILD_CHECK(soft_sheet.startsWith("QLabel { color: red; }\nQPushButton { "));

    // Again: the own sheet once and the generated part once.
    pmr_dui::apply_theme(a.app, "soft", BrandArea::ART);
    // Appending to the current sheet instead of to the saved own one would double the generated
    // part here.
    CHILD_CHECK(a.app.styleSheet() == soft_sheet);
    pmr_dui::apply_theme(a.app, "technical");
    CHILD_CHECK(a.app.styleSheet() == "QLabel { color: red; }");

    // A sheet set after the first call is not part of the own look.
    a.app.setStyleSheet("QLabel { color: blue; }");
    // The blue sheet is still in place when this call runs. It is dropped for good: neither soft
    // nor the later technical brings it back, only the red one taken at the first call.
    pmr_dui::apply_theme(a.app, "soft", BrandArea::TECHNOLOGY);
    CHILD_CHECK(a.app.styleSheet().startsWith("QLabel { color: red; }\nQPushButton { "));
    CHILD_CHECK(a.app.styleSheet().contains("QPushButton:hover { border-color: #4b33e6; }"));
    CHILD_CHECK(!a.app.styleSheet().contains("blue"));
    pmr_dui::apply_theme(a.app, "technical");
    CHILD_CHECK(a.app.styleSheet() == "QLabel { color: red; }");
    return failures;
}

PMR_CHILD(theme_technical_first_changes_nothing)
{
    App a;
    const App::Look own = a.look();
    pmr_dui::apply_theme(a.app, "technical", BrandArea::ART);
    CHILD_CHECK(a.look() == own);
    CHILD_CHECK(pmr_dui::current_area(a.app) == BrandArea::ART);
    CHILD_CHECK(a.app.findChild<QObject *>(pmr_dui::detail::STATE_ATTRIBUTE,
                                           Qt::FindDirectChildrenOnly) != nullptr);
    CHILD_CHECK(a.children_named("SchemeFollower") == 1);
    return failures;
}

PMR_CHILD(theme_unknown_names_change_nothing)
{
    App a;
    const App::Look own = a.look();
    // Names are matched with case: "Soft" fails, as do a colour scheme's name and the empty text.
    for (const char *name : {"Soft", "dark", ""}) {
        try {
            pmr_dui::apply_theme(a.app, name, BrandArea::ART);
            // Reached only if nothing was thrown. A string literal is a non-null pointer, so its
            // negation is false and the check fails with this text.
            CHILD_CHECK(!"no error");
        } catch (const pmr_0::KeyError &e) {
            CHILD_CHECK(e.what() == "unknown theme '" + std::string(name) + "'");
        }
    }
    CHILD_CHECK(a.look() == own);
    CHILD_CHECK(a.children_named("ThemeState") == 0); // no state was made

    pmr_dui::apply_theme(a.app, "soft", BrandArea::ART);
    const App::Look soft = a.look();
    try {
        pmr_dui::apply_theme(a.app, "SOFT");
    } catch (const pmr_0::KeyError &) {
    }
    CHILD_CHECK(a.look() == soft);
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "soft");
    CHILD_CHECK(pmr_dui::current_area(a.app) == BrandArea::ART);
    return failures;
}

PMR_CHILD(theme_follows_the_scheme)
{
    // The applies are counted by their information records, which are off unless turned on.
    QLoggingCategory::setFilterRules(QStringLiteral("pmr_dui.theme.info=true"));
    App a(ColorScheme::Unknown);
    // The queries before and many applies after still leave one follower.
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "technical");
    CHILD_CHECK(pmr_dui::current_area(a.app) == BrandArea::TECHNOLOGY);
    for (int i = 0; i < 3; ++i)
        pmr_dui::apply_theme(a.app, "soft", BrandArea::ART);
    CHILD_CHECK(a.children_named("SchemeFollower") == 1);
    CHILD_CHECK(window_colour() == "#f6f5fc"); // an unknown scheme takes the light colours

    applied_count = 0;
    // The checks follow without an event loop running, so the re-apply has to happen inside this
    // call. The count goes from 0 to 1 here, stays 1 when Dark is set again and becomes 2 with
    // Light.
    a.fake->set(ColorScheme::Dark);
    CHILD_CHECK(applied_count == 1);
    CHILD_CHECK(window_colour() == "#0c0a1d");
    CHILD_CHECK(QApplication::palette().color(QPalette::Highlight).name() == "#d873d8");
    CHILD_CHECK(a.app.styleSheet().contains("QPushButton:hover { border-color: #d873d8; }"));
    CHILD_CHECK(a.app.styleSheet().contains("/pmr_dui_theme/check_0c0a1d.png);"));
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "soft");
    CHILD_CHECK(pmr_dui::current_area(a.app) == BrandArea::ART);

    a.fake->set(ColorScheme::Dark); // no change of scheme: nothing to do
    CHILD_CHECK(applied_count == 1);
    a.fake->set(ColorScheme::Light);
    CHILD_CHECK(applied_count == 2);
    CHILD_CHECK(window_colour() == "#f6f5fc");

    // After "technical" a change restores the own look again, which stays as it is.
    pmr_dui::apply_theme(a.app, "technical");
    const App::Look own = a.look();
    applied_count = 0;
    a.fake->set(ColorScheme::Dark);
    CHILD_CHECK(applied_count == 1);
    CHILD_CHECK(a.look() == own);
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "technical");
    return failures;
}

PMR_CHILD(theme_without_brand_fonts)
{
    App a;
    const QFont own = QApplication::font();
    // The parent test points PMR_PACKAGE_DIR_PMR_DUI at an empty folder. A theme that cannot find
    // its fonts still applies its colours and raises no error.
    pmr_dui::apply_theme(a.app, "soft", BrandArea::ART);
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "soft");
    CHILD_CHECK(QApplication::font().family() == own.family());
    CHILD_CHECK(QApplication::font().pointSizeF() == own.pointSizeF());
    CHILD_CHECK(window_colour() == "#f6f5fc");
    return failures;
}

PMR_CHILD(theme_without_style)
{
    App a;
    QApplication::setStyle("Windows");
    const App::Look own = a.look(); // taken by the first theme call below
    // This query is the first theme call and fixes the own look, before the red sheet is set. The
    // sheet is therefore not part of it, and its loss can be seen below.
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "technical");
    a.app.setStyleSheet("QLabel { color: red; }");
    // The accessor returns a reference to the function that lists the styles, so assigning
    // replaces it for the whole process. It is not put back, as the child ends after this
    // scenario.
    pmr_dui::detail::style_factory_keys() = [] { return QStringList{"Windows"}; };
    try {
        pmr_dui::apply_theme(a.app, "soft", BrandArea::ART);
        CHILD_CHECK(!"no error");
    } catch (const pmr_0::RuntimeError &e) {
        CHILD_CHECK(std::string(e.what()) == "neither windows11 nor Fusion is available");
    }
    // The sheet is already cleared; style, palette, font and the state are the earlier ones.
    CHILD_CHECK(a.app.styleSheet().isEmpty());
    CHILD_CHECK(QApplication::style()->objectName() == "windows");
    CHILD_CHECK(QApplication::palette() == own.palette);
    CHILD_CHECK(QApplication::font() == own.font);
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "technical");
    CHILD_CHECK(pmr_dui::current_area(a.app) == BrandArea::TECHNOLOGY);

    // A re-apply that fails on a scheme change is logged; nothing leaves the slot.
    pmr_dui::detail::style_factory_keys() = [] { return QStringList{"Fusion"}; };
    // Soft has to be in force before the list is emptied, or this call itself would throw.
    pmr_dui::apply_theme(a.app, "soft", BrandArea::ART);
    pmr_dui::detail::style_factory_keys() = [] { return QStringList{}; };
    // The failing re-apply runs inside this call; an exception escaping it would end the scenario
    // before the checks.
    a.fake->set(ColorScheme::Dark);
    CHILD_CHECK(last_warning == "theme could not be re-applied after a colour scheme change: "
                                "neither windows11 nor Fusion is available");
    CHILD_CHECK(pmr_dui::current_theme_name(a.app) == "soft");
    return failures;
}

// Prints how many information records applying "soft" gave, and which of our categories show
// information and warnings.
PMR_CHILD(theme_logs_information_only_when_asked)
{
    App a;
    pmr_testing::LogCapture capture;
    pmr_dui::apply_theme(a.app, "soft", BrandArea::ART);
    int info = 0;
    for (const auto &record : capture.records())
        info += record.type == QtInfoMsg;
    // The parent searches this output for exact lines, so a change of wording or line breaks here
    // needs the same change there.
    std::printf("info records=%d\n", info);
    const QLoggingCategory *categories[] = {
        &pmr_0::LOGGER(),
        &pmr_dui::LOGGER(),
        &pmr_dui::theme::LOGGER(),
        &pmr_dui::util::LOGGER(),
        &pmr_dui::constants::LOGGER(),
        &pmr_dui::brand_fonts::LOGGER(),
        &pmr_dui::interface_zoom::LOGGER(),
    };
    for (const QLoggingCategory *category : categories)
        std::printf("%s info=%d warning=%d\n", category->categoryName(), category->isInfoEnabled(),
                    category->isWarningEnabled());
    // There are no checks in this child; the parent judges what was printed.
    return 0;
}

class ThemeApply : public ::testing::Test
{
protected:
    // An exit code of 0 means that no check failed; the signal is looked at separately to tell a
    // crash. TMPDIR gives the child a folder of its own, where the check-mark images go.
    void run(const char *child, std::vector<std::string> env = {})
    {
        env.push_back("TMPDIR=" + _tmp.path().string());
        const auto r = pmr_testing::run_child(child, {}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.term_signal, 0) << r.err;
    }

    pmr_testing::TempDir _tmp;
};

TEST_F(ThemeApply, TechnicalRestoresTheApplicationsOwnLook)
{
    run("theme_restores_own_look");
}

TEST_F(ThemeApply, OwnStyleSheetLeadsEverySoftSheet)
{
    run("theme_keeps_own_style_sheet");
}

TEST_F(ThemeApply, TechnicalFirstOnlyTakesTheSnapshot)
{
    run("theme_technical_first_changes_nothing");
}

TEST_F(ThemeApply, UnknownNamesFailBeforeAnythingChanges)
{
    run("theme_unknown_names_change_nothing");
}

TEST_F(ThemeApply, OneReapplyPerSchemeChange)
{
    run("theme_follows_the_scheme");
}

TEST_F(ThemeApply, InformationRecordsShowOnlyWhenTheRulesAskForThem)
{
    // Pointing XDG_CONFIG_HOME at the test's folder keeps logging rules in the user's Qt
    // configuration from changing the result.
    const std::vector<std::string> unconfigured = {"TMPDIR=" + _tmp.path().string(),
                                                   "XDG_CONFIG_HOME=" + _tmp.path().string(),
                                                   "QT_LOGGING_RULES", "QT_LOGGING_CONF"};
    const auto quiet =
        pmr_testing::run_child("theme_logs_information_only_when_asked", {}, unconfigured);
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_NE(quiet.out.find("info records=0\n"), std::string::npos) << quiet.out;
    const char *const names[] = {"pmr_0",
                                 "pmr_dui",
                                 "pmr_dui.theme",
                                 "pmr_dui.util",
                                 "pmr_dui.constants",
                                 "pmr_dui.brand_fonts",
                                 "pmr_dui.interface_zoom"};
    // The name is followed by a blank in the searched text, so "pmr_dui" is not satisfied by the
    // line of "pmr_dui.theme".
    for (const char *name : names)
        EXPECT_NE(quiet.out.find(std::string(name) + " info=0 warning=1\n"), std::string::npos)
            << name << "\n"
            << quiet.out;
    EXPECT_EQ(quiet.err.find("theme soft applied"), std::string::npos) << quiet.err;

    std::vector<std::string> asked = unconfigured;
    asked.push_back("QT_LOGGING_RULES=pmr_dui.theme.info=true");
    const auto told = pmr_testing::run_child("theme_logs_information_only_when_asked", {}, asked);
    ASSERT_EQ(told.exit_code, 0) << told.err;
    EXPECT_NE(told.out.find("info records=1\n"), std::string::npos) << told.out;
    EXPECT_NE(told.out.find("pmr_dui.theme info=1 warning=1\n"), std::string::npos) << told.out;
    // The rule names one category in full, without a wildcard, so its siblings stay silent.
    EXPECT_NE(told.out.find("pmr_dui.util info=0 warning=1\n"), std::string::npos) << told.out;
}

TEST_F(ThemeApply, MissingBrandFontsKeepTheOwnFamily)
{
    pmr_testing::TempDir empty;
    run("theme_without_brand_fonts", {"PMR_PACKAGE_DIR_PMR_DUI=" + empty.path().string()});
}

TEST_F(ThemeApply, MissingStyleFailsAfterClearingTheSheet)
{
    run("theme_without_style");
}

} // namespace
