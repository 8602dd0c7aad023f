// Font registration is process-wide and permanent, so every scenario runs in a fresh child
// process whose toolkit folder is a temporary one; the child prints a transcript of its steps
// and of the module's warnings, which the test compares whole.

#include <pmr_dui/brand_fonts.h>

#include <pmr_0/packages.h>

#include "testing/child_process.h"
#include "testing/font_files.h"
#include "testing/temp_dir.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bf = pmr_dui::brand_fonts;

void print_warnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && context.category &&
        std::strcmp(context.category, "pmr_dui.brand_fonts") == 0)
        std::printf("warn %s\n", qUtf8Printable(message));
}

// argv: the folder holding the real font files, then steps: "load", "mono", "add <file>",
// "remove <file>" (adding copies the real file into the toolkit's fonts folder).
PMR_CHILD(brand_fonts_script)
{
    int qargc = 1;
    char name[] = "brand_fonts_script";
    char *qargv[] = {name, nullptr};
    QGuiApplication app(qargc, qargv);
    qInstallMessageHandler(print_warnings);
    const fs::path real = argv[0];
    const fs::path fonts = bf::FONTS_DIR.toStdString();
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "load") {
            const bf::BrandFonts f = bf::load_brand_fonts();
            std::printf("load text=%s mono=%s\n", qUtf8Printable(f.text_family),
                        qUtf8Printable(f.mono_family));
        } else if (step == "mono") {
            std::printf("mono=%s\n", qUtf8Printable(bf::loaded_mono_family()));
        } else {
            pmr_testing::font_file_step(argv, i, real, fonts);
        }
        std::fflush(stdout);
    }
    return 0;
}

class BrandFonts : public ::testing::Test
{
protected:
    void SetUp() override { fs::create_directories(_dir / "fonts"); }

    std::string run(std::vector<std::string> steps)
    {
        steps.insert(steps.begin(), (pmr_0::package_dir("pmr_dui") / "fonts").string());
        auto r = pmr_testing::run_child("brand_fonts_script", steps,
                                        {"PMR_PACKAGE_DIR_PMR_DUI=" + _dir.path().string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    pmr_testing::TempDir _dir;
};

const std::string INTER = bf::TEXT_FONT_FILE;
const std::string MONO = bf::MONO_FONT_FILE;

TEST_F(BrandFonts, RegistersBothOnceAndKeepsThem)
{
    // After the first load the files are removed: a second load still answers, without a
    // warning, so Qt was not asked again.
    EXPECT_EQ(run({"add", INTER, "add", MONO, "mono", "load", "remove", INTER, "remove", MONO,
                   "load", "mono"}),
              "mono=\n"
              "load text=Inter mono=JetBrains Mono\n"
              "load text=Inter mono=JetBrains Mono\n"
              "mono=JetBrains Mono\n");
}

TEST_F(BrandFonts, MissingFilesWarnEveryTime)
{
    const std::string warn_text =
        "warn font inter_variable.ttf could not be loaded, falling back to the system font\n";
    const std::string warn_mono = "warn font jetbrains_mono_variable.ttf could not be loaded, "
                                  "falling back to the system font\n";
    EXPECT_EQ(run({"load", "load", "mono"}), warn_text + warn_mono + "load text= mono=\n" +
                                                 warn_text + warn_mono + "load text= mono=\n" +
                                                 "mono=\n");
}

TEST_F(BrandFonts, FileAppearingLaterIsRegisteredThen)
{
    EXPECT_EQ(run({"add", INTER, "load", "mono", "add", MONO, "load", "mono"}),
              "warn font jetbrains_mono_variable.ttf could not be loaded, falling back to the "
              "system font\n"
              "load text=Inter mono=\n"
              "mono=\n"
              "load text=Inter mono=JetBrains Mono\n"
              "mono=JetBrains Mono\n");
}

TEST_F(BrandFonts, FileThatIsNoFontWarns)
{
    _dir.write("fonts/" + INTER, "not a font");
    EXPECT_EQ(run({"add", MONO, "load"}),
              "warn font inter_variable.ttf could not be loaded, falling back to the system font\n"
              "load text= mono=JetBrains Mono\n");
}

TEST(BrandFontsDir, IsTheToolkitFontsFolder)
{
    EXPECT_EQ(fs::path(bf::FONTS_DIR.toStdString()), pmr_0::package_dir("pmr_dui") / "fonts");
    EXPECT_TRUE(fs::is_regular_file(fs::path(bf::FONTS_DIR.toStdString()) / INTER));
    EXPECT_TRUE(fs::is_regular_file(fs::path(bf::FONTS_DIR.toStdString()) / MONO));
}

} // namespace
