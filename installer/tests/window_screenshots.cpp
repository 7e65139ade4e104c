// window_screenshots: renders the installer window offscreen over a sandboxed machine in each
// state worth looking at and writes one PNG per state into a folder (default: screenshots/
// beside this program). The 150 percent state is rendered by a child run of this program with
// QT_SCALE_FACTOR=1.5, since the scale is fixed when the application starts.
#include <QCheckBox>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "install_run.hpp"
#include "qt_offscreen.hpp"
#include "support_built.hpp"
#include "support_machine.hpp"
#include "textio.hpp"
#include "window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tilvo;
using test_support::SandboxMachine;
using test_support::ScriptedSource;
using test_support::wait_until;

constexpr const char* SCALED_FLAG = "--scaled-child";

struct Shot {
    SandboxMachine machine;
    std::shared_ptr<ScriptedSource> source;
    std::unique_ptr<InstallerWindow> window;
};

// A window over a fresh sandbox; `python` found or not, `source` default: the snapshot.
std::unique_ptr<Shot> open(bool python_found, std::shared_ptr<ScriptedSource> source = nullptr) {
    auto shot = std::make_unique<Shot>();
    if (python_found) shot->machine.det.python39 = std::optional<std::string>("/usr/bin/python3.9");
    shot->source =
        source ? source : std::make_shared<ScriptedSource>(test_support::shared_snapshot());
    WindowSetup setup;
    setup.det = shot->machine.det;
    setup.source = shot->source;
    setup.model = gui_model(&setup.det, {}, shot->source.get());
    setup.hooks.ask = [](QWidget*, const Dialog&) { return Answer::no; };
    setup.hooks.is_admin = [] { return false; };
    shot->window = std::make_unique<InstallerWindow>(std::move(setup));
    shot->window->show();
    if (!QTest::qWaitForWindowExposed(shot->window.get())) std::printf("window not exposed\n");
    return shot;
}

void tick(InstallerWindow& window, const char* key, const char* host) {
    if (QCheckBox* box = window.box(key, host)) box->setChecked(true);
}

void tick_three(InstallerWindow& window) {
    tick(window, "tpf", "harmony");
    tick(window, "tpr", "maya");
    tick(window, "tsf", "maya");
}

bool save(InstallerWindow& window, const fs::path& folder, const std::string& name) {
    QTest::qWait(50);
    const fs::path file = folder / ("window_" + name + ".png");
    const bool ok = window.grab().save(QString::fromStdString(path_string(file)));
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path_string(file).c_str());
    return ok;
}

void press_install(InstallerWindow& window) {
    window.install_button()->click();
}

int render_all(const fs::path& folder) {
    bool ok = true;
    {
        auto shot = open(true);
        ok &= save(*shot->window, folder, "start");
        tick_three(*shot->window);
        ok &= save(*shot->window, folder, "ticked");
        press_install(*shot->window);
        ok &= wait_until([&] { return !shot->window->running(); });
        ok &= save(*shot->window, folder, "finished_ok");
    }
    {
        auto source = std::make_shared<ScriptedSource>(test_support::shared_snapshot(), 2);
        auto shot = open(true, source);
        tick_three(*shot->window);
        press_install(*shot->window);
        ok &= wait_until([&] { return source->holding(); });
        ok &= wait_until([&] { return shot->window->progress_bar()->isVisible(); });
        ok &= save(*shot->window, folder, "running");
        press_install(*shot->window);
        source->release();
        ok &= wait_until([&] { return !shot->window->running(); });
        ok &= save(*shot->window, folder, "cancelled");
    }
    {
        auto source = std::make_shared<ScriptedSource>(test_support::shared_snapshot(), 0, "tpr");
        auto shot = open(true, source);
        tick_three(*shot->window);
        press_install(*shot->window);
        ok &= wait_until([&] { return !shot->window->running(); });
        ok &= save(*shot->window, folder, "finished_errors");
    }
    {
        ProductTable table;
        for (int i = 0; i < 16; ++i) {
            ProductRow row = PRODUCTS.rows[i % PRODUCTS.rows.size()];
            // Appended: GCC 12 at -O3 reports a false -Wrestrict for the concatenation.
            row.key = std::string("p").append(std::to_string(100 + i));
            row.name.append(" ").append(std::to_string(i + 1));
            row.released = true;
            table.rows.push_back(std::move(row));
        }
        static const ProductTable sixteen = table;
        auto shot =
            open(true, std::make_shared<ScriptedSource>(test_support::shared_snapshot(), sixteen));
        ok &= save(*shot->window, folder, "sixteen_products");
    }
    {
        auto shot = open(false);
        ok &= save(*shot->window, folder, "python_missing");
    }
    return ok ? 0 : 1;
}

int render_scaled(const fs::path& folder) {
    auto shot = open(false);
    tick_three(*shot->window);
    return save(*shot->window, folder, "scaled_150") ? 0 : 1;
}

int run_scaled_child(const fs::path& folder) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", "1.5");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {SCALED_FLAG, QString::fromStdString(path_string(folder))});
    if (!child.waitForFinished(120000)) return 1;
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool scaled = argc > 1 && std::string(argv[1]) == SCALED_FLAG;
    const int folder_arg = scaled ? 2 : 1;
    tilvo::test_support::offscreen_app();
    fs::path folder =
        argc > folder_arg
            ? fs::path(argv[folder_arg])
            : fs::path(QCoreApplication::applicationDirPath().toStdString()) / "screenshots";
    fs::create_directories(folder);
    if (scaled) return render_scaled(folder);
    int status = render_all(folder);
    return run_scaled_child(folder) != 0 ? 1 : status;
}
