#include <pmr_dui/widget_identify.h>

#include <pmr_dui/about_dialog.h>

#include <QWidget>

#include <gtest/gtest.h>

namespace {

class Registered : public QWidget
{
};
class DerivedUnregistered : public Registered
{
};

PMR_DUI_WIDGET_SOURCE(Registered);

TEST(WidgetSource, OwnClassesNameTheirFileAndOthersNone)
{
    using pmr_dui::detail::registered_widget_source;
    EXPECT_EQ(registered_widget_source(typeid(Registered)), std::filesystem::path(__FILE__));
    EXPECT_EQ(registered_widget_source(typeid(pmr_dui::AboutDialog))->filename(),
              "about_dialog.cpp");
    EXPECT_EQ(registered_widget_source(typeid(QWidget)), std::nullopt);
    EXPECT_EQ(registered_widget_source(typeid(DerivedUnregistered)), std::nullopt);

    pmr_dui::detail::register_widget_source(typeid(Registered), "/elsewhere/other.cpp");
    EXPECT_EQ(registered_widget_source(typeid(Registered)), std::filesystem::path(__FILE__));
}

} // namespace
