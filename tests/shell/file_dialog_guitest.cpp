// The save dialog of a plugin's file on the desktop shell, under a private X server: GTK's
// chooser shows the cleaned name and the one filter, and the place chosen in it gets the file.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/plugin_storage.hpp"
#include "config/app_config.hpp"
#include "context/app.hpp"
#include "lib/event_sink.hpp"
#include "platform/windows.hpp"
#include "shell/gtk_shell.hpp"
#include "support/child_process.hpp"
#include "support/embedded_table_builder.hpp"
#include "support/temp_dir.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;

// Checks once more after the deadline, so a condition that came true during the last sleep still
// counts.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The chooser the native dialog shows (GTK's own when no portal runs), or null.
GtkFileChooser* open_chooser() {
    // GTK hands over the list but not the windows in it, so only the list is freed. Like other GTK
    // calls this belongs on the main thread, which is why the test reaches it through
    // post_to_main.
    GList* toplevels = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_FILE_CHOOSER(l->data);
    }
    g_list_free(toplevels);
    return found;
}

// Two threads share the work. The main thread runs the GTK loop, while the driver thread starts
// the command, waits for the chooser and posts every GTK step back to the main thread.
TEST(FileDialogGui, the_chooser_suggests_the_name_and_its_answer_writes_the_file) {
    // Declared first so that it is destroyed last, after the app and shell that use the display.
    std::optional<test::Child> xvfb;
    test::TempDir dir;
    if (auto why = test::open_private_display(xvfb, dir.path())) GTEST_SKIP() << "no X server can start here: " << *why;
    ::unsetenv("GTK_USE_PORTAL");

    auto table = test::BuiltTable::build({{"/index.html", "<!doctype html><html><body></body></html>"}});
    Settings settings = Settings::from_build();
    settings.data_dir = dir / "data";
    auto shared = std::make_shared<const config::AppContext>(config::build_context(settings, table->files()));
    auto shell = shell::make_gtk_shell();
    App::Parts parts;
    parts.settings = settings;
    parts.events = std::make_shared<RecordingEventSink>();
    App app(std::move(parts));
    ASSERT_TRUE(shell->build(app, shared, platform::ShellHooks{}));

    // Differs from the suggested name, so finding the file here proves that the place chosen in
    // the dialog is the one used.
    const auto target = dir.path() / "escolhido.csv";
    // Filled on the main thread by posted tasks and checked only after the driver has been joined.
    std::string suggested;
    std::vector<std::string> filters;
    std::atomic<bool> answered{false};
    std::optional<Result<nlohmann::json>> outcome;
    std::thread driver([&] {
        wait_until([&] { return app.windows().exists("main"); }, 30s);
        // The command runs on the app's own runtime and does not finish until the dialog is
        // answered. The future leaves this thread free to work the dialog meanwhile.
        auto future = boost::asio::co_spawn(
            app.runtime(),
            commands::plugin_arquivo_salvar(
                Args(app, "plugin_arquivo_salvar", {{"nome", "relatório?.csv"}, {"conteudo", "a;b\n1;2\n"}})),
            boost::asio::use_future);
        std::atomic<bool> seen{false};
        wait_until(
            [&] {
                // Each poll posts one task and blocks until it has run, so the task may safely
                // refer to these locals.
                std::promise<bool> found;
                auto result = found.get_future();
                app.post_to_main([&] {
                    GtkFileChooser* chooser = open_chooser();
                    // Polling stops at the first chooser found, so the filters are collected once
                    // and not repeated.
                    if (chooser != nullptr) {
                        // The returned name belongs to the caller and is freed after copying. For
                        // the filters only the list is freed, as they still belong to the chooser.
                        char* name = gtk_file_chooser_get_current_name(chooser);
                        suggested = name != nullptr ? name : "";
                        g_free(name);
                        GSList* list = gtk_file_chooser_list_filters(chooser);
                        for (GSList* l = list; l != nullptr; l = l->next)
                            filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
                        g_slist_free(list);
                        gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
                        gtk_file_chooser_set_current_name(chooser, "escolhido.csv");
                    }
                    found.set_value(chooser != nullptr);
                });
                seen = result.get();
                return seen.load();
            },
            30s);
        // The chooser takes the folder in its own time; then its Save button answers (the chooser
        // checks the place, as it does for a click, before it lets the answer through).
        std::this_thread::sleep_for(1s);
        // The chooser is looked up again because it may have closed since the last task. If it is
        // gone, nothing is clicked.
        app.post_to_main([] {
            GtkFileChooser* chooser = open_chooser();
            if (chooser == nullptr) return;
            GtkWidget* save = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
            if (save != nullptr) {
                gtk_button_clicked(GTK_BUTTON(save));
            } else {
                gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
            }
        });
        // With no answer within 30 s the outcome stays empty and a check below fails. The exit
        // request still follows, so the main loop is not left running.
        if (future.wait_for(30s) == std::future_status::ready) outcome = future.get();
        answered = true;
        shell->request_exit(0);
    });
    // Blocks the main thread and runs the posted tasks, so the driver has to be started before it.
    // The 0 is the code given to request_exit.
    EXPECT_EQ(shell->run_loop(), 0);
    driver.join();
    ASSERT_TRUE(answered);
    // The question mark becomes an underscore, while the accented letter is kept.
    EXPECT_EQ(suggested, "relatório_.csv");
    EXPECT_EQ(filters, std::vector<std::string>{"csv"});
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().code;
    // The first star opens the optional and the second the Result, giving the command's JSON
    // answer.
    EXPECT_EQ(**outcome, true);
    std::ifstream in(target, std::ios::binary);
    // Read in binary mode, so the content must match byte for byte, line ends included.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a;b\n1;2\n");
    app.shutdown();
}

}  // namespace
}  // namespace zub
