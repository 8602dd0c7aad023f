// Compile-only use of the package surfaces: the names are reachable through the umbrella headers.

#include <pmr_0/pmr_0.h>
#include <pmr_dui/pmr_dui.h>

#include <QApplication>
#include <QComboBox>
#include <QKeySequence>
#include <QPushButton>
#include <QString>
#include <QStyledItemDelegate>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

namespace {

TEST(Surface, ToolkitConstants)
{
    EXPECT_EQ(pmr_dui::TEXT_ROW_LIMIT, 10);
    EXPECT_EQ(pmr_dui::TEXT_COL_LIMIT, 80);
    EXPECT_STREQ(pmr_dui::CHARACTER_NEW_LINEL, "\n");
    // Compared as parsed key sequences, so the constant may spell or order its modifiers
    // differently as long as Qt reads the same keys from it.
    EXPECT_EQ(QKeySequence(QString::fromLatin1(pmr_dui::IDENTIFY_WIDGET_SHORTCUT)),
              QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F1));
    // Each library logs under a category of its own name; logging filter rules match on this text,
    // so renaming a category would silently detach them.
    EXPECT_STREQ(pmr_dui::LOGGER().categoryName(), "pmr_dui");
    EXPECT_STREQ(pmr_0::LOGGER().categoryName(), "pmr_0");
}

TEST(Surface, BrandInterface)
{
    // The escape is encoded in the compiler's execution character set; in UTF-8 it is the two
    // bytes C2 AE, and the constant must hold the same bytes.
    EXPECT_STREQ(pmr_dui::REGISTERED, "\u00ae");
    // Spelling out the pointer type pins the signature: another return type or parameter list
    // stops the build here. Taking the address also needs a definition at link time, and the
    // function is not run.
    QIcon (*icon)() = &pmr_dui::brand_app_icon;
    QString (*html)(const QString &) = &pmr_dui::registered_html;
    EXPECT_NE(icon, nullptr);
    EXPECT_NE(html, nullptr);
    // With no target type to choose by, this form compiles only while the name has a single
    // overload.
    EXPECT_NE(&pmr_dui::title_label, nullptr);
}

TEST(Surface, ThemesAndStyles)
{
    // BrandArea is the brand data's own enumeration, not a copy.
    static_assert(std::is_same_v<pmr_dui::BrandArea, pmr_0::brand::BrandArea>);
    EXPECT_EQ(pmr_dui::BrandArea::ART, pmr_0::brand::BrandArea::ART);
    EXPECT_EQ(pmr_dui::THEMES.size(), 2u);
    EXPECT_EQ(pmr_dui::SOFT.name, "soft");
    EXPECT_EQ(pmr_dui::TECHNICAL.name, "technical");
    // The theme is passed by name as a QString, while the area is the enumeration checked above; a
    // change to either breaks this line.
    void (*apply)(QApplication &, const QString &, pmr_dui::BrandArea) = &pmr_dui::apply_theme;
    EXPECT_NE(apply, nullptr);
    EXPECT_NE(&pmr_dui::current_theme_name, nullptr);
    EXPECT_NE(&pmr_dui::current_area, nullptr);
    EXPECT_NE(&pmr_dui::soft_colors, nullptr);
    EXPECT_NE(&pmr_dui::stylesheet_of, nullptr);
    // Needs a ThemeColors that can be made from empty braces and compared with ==, and whose
    // defaults are the same each time.
    EXPECT_EQ(pmr_dui::ThemeColors{}, pmr_dui::ThemeColors{});
    // The string_view makes this a comparison of characters; two bare char pointers would be
    // compared by address. Only emptiness is checked here, as style_test.cpp holds the exact text.
    EXPECT_NE(std::string_view(pmr_dui::CSS_URL_LABEL), "");
    EXPECT_NE(std::string_view(pmr_dui::CSS_SPLITTER_H), "");
    EXPECT_NE(std::string_view(pmr_dui::CSS_SPLITTER_V), "");
    EXPECT_NE(std::string_view(pmr_dui::CSS_TAB_BAR), "");
}

TEST(Surface, DialogsConfirmScreenshotAndThreads)
{
    // Reaching each name through the umbrella is the test; the calls are made elsewhere.
    [[maybe_unused]] QString (*text)(QWidget *, const QString &, const QString &, const QString &) =
        &pmr_dui::dialog_get_text;
    [[maybe_unused]] auto choice = &pmr_dui::dialog_get_single_choice;
    [[maybe_unused]] auto folder = &pmr_dui::dialog_get_one_directory_path;
    [[maybe_unused]] auto file = &pmr_dui::dialog_get_one_file_path;
    [[maybe_unused]] auto files = &pmr_dui::dialog_get_many_file_paths;
    [[maybe_unused]] auto owned = &pmr_dui::add_owned_submenu;
    [[maybe_unused]] auto confirm = &pmr_dui::add_confirm_submenu;
    [[maybe_unused]] auto shot = &pmr_dui::screenshot;
    EXPECT_EQ(pmr_dui::ARM_TIMEOUT_MS, 4000);
    // The lookup goes by the signature as text and gives -1 when nothing matches. It catches a
    // renamed signal that string-based connections would otherwise miss until run time.
    EXPECT_NE(pmr_dui::ArmConfirmButton::staticMetaObject.indexOfSignal("confirmed()"), -1);
    // A first character other than the terminator means that the text is not empty; the wording
    // itself stays free to change.
    EXPECT_NE(pmr_dui::ARMED_STYLE_SHEET[0], '\0');
    EXPECT_NE(pmr_dui::ARMED_TEXT_PREFIX[0], '\0');
    // A default-made Callback must test false, so that code can tell whether one was given.
    EXPECT_FALSE(pmr_dui::ThrExe::Callback());
}

TEST(Surface, ViewRegistry)
{
    [[maybe_unused]] auto view = &pmr_dui::patch_View;
    [[maybe_unused]] auto traceback = &pmr_dui::patch_ViewTraceback;
    [[maybe_unused]] auto url = &pmr_dui::patch_ViewUrl;
    [[maybe_unused]] auto dock = &pmr_dui::patch_DockWindow;
    [[maybe_unused]] auto toolbar = &pmr_dui::patch_toolbar_views_minimized;
    // The function must return a reference, not a copy, for callers to share one registry. It is
    // not called here, so this test registers nothing.
    [[maybe_unused]] pmr_dui::detail::ViewRegistry &(*registry)() = &pmr_dui::view_registry;
    // Each of these must keep at least one pure virtual method; giving the last one a body would
    // make the class instantiable and stop the build.
    static_assert(std::is_abstract_v<pmr_dui::View> && std::is_abstract_v<pmr_dui::FailedView> &&
                  std::is_abstract_v<pmr_dui::DockWindow>);
    // These two lines fix what a registration gets when it leaves the fields unset: the left dock
    // area and a null meta.
    EXPECT_EQ(pmr_dui::ViewClass{}.default_dock_position, Qt::LeftDockWidgetArea);
    EXPECT_EQ(pmr_dui::DockWindowClass{}.meta, nullptr);
    EXPECT_STREQ(pmr_dui::DEFAULT_ICON_COLOR, "#DD99DD");
}

TEST(Surface, BaseLibraryBuildIdentityAndCrashLog)
{
    // The exact type also fixes how arguments are passed: the checkout by const reference, the
    // time point by value, and both optional.
    [[maybe_unused]] pmr_0::BuildInfo (*of)(const std::filesystem::path &, const std::string &,
                                            const std::optional<pmr_0::LoadedCheckout> &,
                                            std::optional<std::chrono::system_clock::time_point>) =
        &pmr_0::build_info_of;
    [[maybe_unused]] auto write = &pmr_0::write_build_info;
    [[maybe_unused]] std::optional<pmr_0::BuildInfo> (*read)() = &pmr_0::read_build_info;
    [[maybe_unused]] auto stand = &pmr_0::code_stand;
    [[maybe_unused]] auto line = &pmr_0::code_stand_line;
    [[maybe_unused]] auto version = &pmr_0::package_version;
    [[maybe_unused]] auto version_line = &pmr_0::read_version_line;
    [[maybe_unused]] auto read_state = &pmr_0::read_checkout_state;
    [[maybe_unused]] auto record = &pmr_0::record_loaded_checkout;
    [[maybe_unused]] auto loaded = &pmr_0::loaded_checkout;
    [[maybe_unused]] auto crash = &pmr_0::enable_crash_log;
    EXPECT_STREQ(pmr_0::BUILD_KIND_DEV, "dev");
    EXPECT_STREQ(pmr_0::BUILD_KIND_PRD, "prd");
    EXPECT_STREQ(pmr_0::BUILD_INFO_MODULE, "_build_info");
    EXPECT_STREQ(pmr_0::UNKNOWN_CODE, "unknown");
    EXPECT_STREQ(pmr_0::CRASH_LOG_FILE_NAME, "crash.log");
    // Braces fill members in order, so the order is part of the interface. If the first two
    // members of CodeStand changed places, code.commit would be "v" and the comparison with the
    // checkout's "c" would fail.
    const pmr_0::CodeStand code{"v", "c", false, pmr_0::CodeSource::GIT};
    const pmr_0::LoadedCheckout checkout{"c", true};
    EXPECT_EQ(code.commit, checkout.commit);
    // EXPECT_THROW catches by reference to the named type, so a derived exception passes: a
    // handler for RuntimeError also receives a refused build.
    EXPECT_THROW(throw pmr_0::ProductionBuildRefused("x"), pmr_0::RuntimeError);
}

TEST(Surface, BaseLibraryDiagnostics)
{
    [[maybe_unused]] auto summary = &pmr_0::stall_watchdog::system_pressure_summary;
    // Checked on types alone, so no watchdog is created.
    static_assert(
        std::is_constructible_v<pmr_0::StallWatchdog, std::string, pmr_0::logging::Logger>);
    EXPECT_EQ(pmr_0::Stall{}.duration_s, 0.0);
    // Exact comparison is fine for these doubles, as 0.0 and 5.0 have exact binary forms.
    EXPECT_EQ(pmr_0::stall_watchdog::DEFAULT_THRESHOLD_S, 5.0);
    [[maybe_unused]] auto dump = &pmr_0::register_thread_dump;
    EXPECT_STREQ(pmr_0::THREAD_DUMP_FILE_NAME, "thread_dump.log");
    // The constant is optional, and this test expects it to be set on the platform it runs on.
    EXPECT_TRUE(pmr_0::THREAD_DUMP_SIGNAL.has_value());
    [[maybe_unused]] auto referrers = &pmr_0::referrers_log;
    [[maybe_unused]] auto note = &pmr_0::NOTE;
    [[maybe_unused]] auto todo = &pmr_0::TODO;
    [[maybe_unused]] auto stack = &pmr_0::stack_information;
    EXPECT_EQ(pmr_0::FrameDescription{}.line, 0);
}

TEST(Surface, InterfaceZoom)
{
    [[maybe_unused]] auto load = &pmr_dui::load_interface_zoom_percent;
    [[maybe_unused]] auto save = &pmr_dui::save_interface_zoom_percent;
    [[maybe_unused]] auto apply = &pmr_dui::apply_interface_zoom;
    [[maybe_unused]] auto menu = &pmr_dui::add_interface_zoom_menu;
    // This is Qt's own variable, read when the application object is created, so the spelling must
    // match Qt's and a value set later has no effect on the running program.
    EXPECT_STREQ(pmr_dui::INTERFACE_ZOOM_ENV_VAR, "QT_SCALE_FACTOR");
    // The outer parentheses keep the commas from being read as macro argument separators. The
    // array type pins the count of five as well as the order.
    EXPECT_EQ(pmr_dui::INTERFACE_ZOOM_PERCENTS, (std::array<int, 5>{100, 125, 150, 175, 200}));
}

TEST(Surface, AboutDialog)
{
    [[maybe_unused]] QAction *(*add)(QMainWindow *, const QString &, const QString &, QMenu *,
                                     const QString &, const std::vector<pmr_dui::AboutAction> &) =
        &pmr_dui::add_about_menu;
    // The text comes first and the callable second; the empty lambda is only stored, not run.
    const pmr_dui::AboutAction action{"Notice", [] {}};
    EXPECT_EQ(action.text, "Notice");
    // Found only if the method is declared as a slot; a plain member function of the same name
    // would give -1.
    EXPECT_NE(pmr_dui::AboutDialog::staticMetaObject.indexOfSlot("copy_version()"), -1);
}

TEST(Surface, WindowFramework)
{
    // The trailing const belongs to the type, so the area must stay reachable from a const window.
    [[maybe_unused]] pmr_dui::MdiArea *(pmr_dui::ExtensionWindow::*area)() const =
        &pmr_dui::ExtensionWindow::mdi_area;
    EXPECT_EQ(pmr_dui::MdiArea::COLOR_BACKGROUND, QColor(63, 63, 63));
    // Unlike most names in this test, this function is really called, and must return a dock
    // manager.
    EXPECT_NE(pmr_dui::multi_main_window_dock_manager(), nullptr);
    [[maybe_unused]] void (pmr_dui::DockMaker::*make)() = &pmr_dui::DockMaker::window_make_dock;
    [[maybe_unused]] auto collapse = &pmr_dui::collapse_parts;
    [[maybe_unused]] auto stretch = &pmr_dui::set_stretch_to_remainder;
    [[maybe_unused]] auto minimum = &pmr_dui::size_parts_to_minimum;
    // The optional lets a missing state differ from a state that is an empty byte array.
    [[maybe_unused]] std::optional<QByteArray> (pmr_dui::SplitterLayoutStore::*state)() const =
        &pmr_dui::SplitterLayoutStore::splitter_state;
}

TEST(Surface, Inspector)
{
    // Takes a view but returns an owning string, so the reply does not depend on the lifetime of
    // the request's buffer.
    [[maybe_unused]] std::string (pmr_0::Remoter::*handle)(std::string_view) =
        &pmr_0::Remoter::handle_line;
    [[maybe_unused]] auto server = &pmr_0::make_server_socket;
    [[maybe_unused]] auto client = &pmr_0::connect_client_socket;
    [[maybe_unused]] auto endpoint = &pmr_0::read_tcp_endpoint;
    [[maybe_unused]] auto write = &pmr_0::write_secret_file;
    [[maybe_unused]] auto read = &pmr_0::read_secret_file;
    [[maybe_unused]] auto secret_path = &pmr_0::secret_path_for_socket;
    [[maybe_unused]] auto secret = &pmr_0::make_secret;
    [[maybe_unused]] auto from_env = &pmr_0::socket_path_from_env;
    [[maybe_unused]] auto default_path = &pmr_0::default_endpoint_path;
    [[maybe_unused]] auto start = &pmr_dui::start_python_remoting;
    // Ties the test to platforms where Unix sockets are the default transport.
    EXPECT_EQ(pmr_0::default_transport(), pmr_0::RemotingTransport::UNIX);
    EXPECT_STREQ(pmr_0::LOOPBACK_HOST, "127.0.0.1");
    EXPECT_EQ(pmr_0::TcpAddress{}, (pmr_0::TcpAddress{"", 0}));
    EXPECT_EQ(pmr_0::RemotingEvent{}, pmr_0::RemotingEvent{});
    // Feeding no bytes to a fresh framer must yield no lines.
    EXPECT_TRUE(pmr_0::LineFramer().feed("").empty());
    EXPECT_FALSE(pmr_0::Socket());
    // The meta-object keeps the argument type as the declaration writes it, so the signal must be
    // declared with pmr_0:: in front; a bare RemotingEvent would not be found.
    EXPECT_NE(pmr_dui::PythonRemotingHandle::staticMetaObject.indexOfSignal(
                  "sig_request_handled(pmr_0::RemotingEvent)"),
              -1);
    [[maybe_unused]] auto start_asyncio = &pmr_0::start_python_remoting_asyncio;
    [[maybe_unused]] auto stop = &pmr_0::PythonRemotingAsyncioHandle::stop;
    // 16777216 is 16 * 1024 * 1024, so 16 MiB; the suffix keeps both sides of the comparison
    // unsigned.
    EXPECT_EQ(pmr_0::MAX_REQUEST_BYTES, 16777216u);
    EXPECT_NE(
        pmr_dui::WidgetPythonRemoting::staticMetaObject.indexOfSignal("sig_connection_changed()"),
        -1);
}

TEST(Surface, DeveloperToolsAndIdentify)
{
    [[maybe_unused]] auto attach = &pmr_dui::attach_developer_tools;
    [[maybe_unused]] auto enabled = &pmr_dui::developer_tools_enabled;
    [[maybe_unused]] auto built = &pmr_dui::is_built_program;
    [[maybe_unused]] auto env_var = &pmr_dui::remoting_env_var;
    // Staying an aggregate means no constructors of its own and no private members, so it can be
    // filled with braces.
    static_assert(std::is_aggregate_v<pmr_dui::DeveloperTools>);
    static_assert(std::is_base_of_v<QObject, pmr_dui::WidgetIdentifyPicker>);
    // Only convertibility of the result is asked for. The callable gets a list of widgets and may
    // answer with no text.
    static_assert(std::is_invocable_r_v<std::optional<QString>, pmr_dui::ItemContext,
                                        const QList<QWidget *> &>);
    [[maybe_unused]] auto deepest = &pmr_dui::deepest_widget_and_ancestors;
    [[maybe_unused]] auto cursor = &pmr_dui::identify_cursor;
    [[maybe_unused]] auto report = &pmr_dui::identity_report;
    [[maybe_unused]] auto labeled = &pmr_dui::labeled_stack;
    [[maybe_unused]] auto menu = &pmr_dui::menu_at;
    [[maybe_unused]] auto entry = &pmr_dui::menu_entry_report;
    [[maybe_unused]] auto owner = &pmr_dui::menu_owner_stack;
    [[maybe_unused]] auto path = &pmr_dui::menu_path;
    [[maybe_unused]] auto source = &pmr_dui::widget_source_path;
}

TEST(Surface, TableAndChoiceWidgets)
{
    // The test owns the item and frees it at the end. Code that hands such an item to a
    // QTableWidget must release the pointer, as the table takes ownership.
    std::unique_ptr<pmr_dui::SortTableWidgetItem> item = pmr_dui::sort_table_item(5);
    EXPECT_EQ(item->data(pmr_dui::SortTableWidgetItem::SORT_ROLE), QVariant(5));
    // Qt::UserRole is 256, so the sort value sits one past it, clear of the roles Qt itself uses.
    EXPECT_EQ(pmr_dui::SortTableWidgetItem::SORT_ROLE, 257);
    const pmr_dui::SpinBoxDelegate delegate(nullptr, 0, 10);
    EXPECT_STREQ(pmr_dui::TAG_ALL, "All");
    const pmr_dui::TreePlacement placement{{"A"}, "warm"};
    // A widget, so a QApplication must already exist when this test runs.
    pmr_dui::TreeComboBox combo;
    // The lambda captures by value, so the function kept by the combo does not refer to the local
    // variable.
    combo.set_placement([placement](const QString &) { return placement; });
    // The lambda ignores its argument, so "x" gets the placement unchanged, which shows that the
    // combo asks the function it was given.
    EXPECT_EQ(combo.placement("x"), placement);
    EXPECT_EQ(pmr_dui::Popup::TIMEOUT_POPUPS_MS, 3000);
}

TEST(Surface, ReusableWidgets)
{
    EXPECT_STREQ(pmr_dui::ALL_TEXT, "+++ ALL +++");
    EXPECT_EQ(pmr_dui::GROUPS_PER_ROW, 3);
    EXPECT_NE(pmr_dui::CheckGroupsPopup::staticMetaObject.indexOfSignal("changed()"), -1);
    EXPECT_EQ(pmr_dui::ElidedLabel::PADDING, 1);
    // superClass() names the direct base in the meta-object chain. Without its own Q_OBJECT the
    // class would show QPushButton's meta-object, whose superclass is QAbstractButton, and this
    // would fail.
    EXPECT_EQ(pmr_dui::ElidedPushButton::staticMetaObject.superClass(),
              &QPushButton::staticMetaObject);
    EXPECT_STREQ(pmr_dui::ELIDED_ENTRIES_PROPERTY, "elided_entries");
    EXPECT_EQ(pmr_dui::ElidedComboBox::staticMetaObject.superClass(), &QComboBox::staticMetaObject);
    // Filled in member order, so decimals must stay fourth: the 2 below is the last value here.
    const pmr_dui::NumberBounds bounds{0.0, 1.0, 0.1, 2};
    EXPECT_EQ(bounds.decimals, 2);
    // One decimal place, written with a point.
    EXPECT_EQ(pmr_dui::number_text(2.5, 1), "2.5");
    EXPECT_EQ(pmr_dui::NumberDelegate::staticMetaObject.superClass(),
              &QStyledItemDelegate::staticMetaObject);
}

TEST(Surface, ChartAids)
{
    [[maybe_unused]] double (*of)(double, double) = &pmr_dui::percent_of;
    [[maybe_unused]] QString (*text)(double, double, int) = &pmr_dui::percent_text;
    [[maybe_unused]] void (*pin)(QWidget *, QWidget *, int) = &pmr_dui::pin_to_top_right;
    // The axis labels take a function rather than a number, and its optional result lets it say
    // that there is no value at the moment.
    static_assert(std::is_constructible_v<pmr_dui::PercentAxisLabels, pmr_dui::chart::ValueAxis *,
                                          std::function<std::optional<double>()>>);
    static_assert(std::is_base_of_v<QObject, pmr_dui::VisibleWindow>);
    // The extra parentheses guard the comma inside the braces from the macro.
    EXPECT_EQ((pmr_dui::BarWindow{1, 2}), (pmr_dui::BarWindow{1, 2}));
}

TEST(Surface, CodeEditor)
{
    // WidgetCode has to be a text edit itself, while WidgetCodeX is only required to be some
    // widget.
    static_assert(std::is_base_of_v<QTextEdit, pmr_dui::WidgetCode>);
    static_assert(std::is_base_of_v<QWidget, pmr_dui::WidgetCodeX>);
    static_assert(std::is_base_of_v<pmr_dui::syntax_colouring::Style, pmr_dui::StyleKesto>);
    // Read without an object, so the colour must stay a static member of the style.
    EXPECT_STREQ(pmr_dui::StyleKesto::background_color, "#1e1e1e");
    EXPECT_STREQ(pmr_dui::WidgetCode::LANGUAGE_DEFAULT, "Python");
}

TEST(Surface, DebuggerFoundations)
{
    EXPECT_EQ(pmr_dui::to_text(pmr_dui::Outcome::FAILED), "failed");
    EXPECT_EQ(pmr_dui::MAX_REPR_LENGTH, 200);
    EXPECT_EQ(pmr_dui::SourceMap("f.py", "x").executed_to_shown(3), 3);
    static_assert(std::is_abstract_v<pmr_dui::DebugTarget>);
    // With no argument types listed, this asks for a default constructor.
    static_assert(std::is_constructible_v<pmr_dui::VariableFilter>);
}

} // namespace
