// window_screenshots: renders the installer window offscreen on a 1366x768 screen over a
// sandboxed machine, with 5 and with 16 products, in each state worth looking at, and writes one
// PNG per state into a folder (default: screenshots/ beside this program), named
// window_<scale>_<products>_<state>.png. The 150 percent states are rendered by a child run of
// this program with QT_SCALE_FACTOR=1.5, since the scale is fixed when the application starts.
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "install_run.hpp"
#include "manifest.hpp"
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
    // A held stage goes on first: the window waits for its run when it goes.
    ~Shot() {
        if (source) source->release();
    }
};

// What a set of shots is rendered with: the scale's name and the products offered.
struct Setting {
    std::string scale;                   // "100" or "150"
    const ProductTable* table;           // null: the shipped products
    std::vector<std::string> tick_keys;  // three products to tick, each on its first box
    std::string name() const {
        return scale + "_" + std::to_string(table ? table->rows.size() : 5);
    }
};

// A window over a fresh sandbox; `python` found or not; `hold_at` holds that staged pair (0:
// none); `prepare` changes the machine before the window opens.
std::unique_ptr<Shot> open(const Setting& setting, bool python_found, int hold_at = 0,
                           const std::function<void(SandboxMachine&)>& prepare = {}) {
    auto shot = std::make_unique<Shot>();
    if (python_found) shot->machine.det.python39 = std::optional<std::string>("/usr/bin/python3.9");
    if (prepare) prepare(shot->machine);
    shot->source =
        setting.table
            ? std::make_shared<ScriptedSource>(test_support::shared_snapshot(), *setting.table)
            : std::make_shared<ScriptedSource>(test_support::shared_snapshot(), hold_at);
    WindowSetup setup;
    setup.det = shot->machine.det;
    setup.source = shot->source;
    setup.model = gui_model(&setup.det, {}, shot->source.get());
    setup.hooks.ask = [](QWidget*, const Dialog&) { return Answer::no; };
    setup.hooks.is_admin = [] { return false; };
    shot->window = std::make_unique<InstallerWindow>(std::move(setup));
    shot->window->show();
    if (!QTest::qWaitForWindowExposed(shot->window.get())) std::printf("window not exposed\n");
    shot->window->activateWindow();
    if (!QTest::qWaitForWindowActive(shot->window.get())) std::printf("window not active\n");
    return shot;
}

// Ticks the first enabled box of each product to tick; the focus ends on the last one.
void tick_three(InstallerWindow& window, const Setting& setting) {
    for (const std::string& key : setting.tick_keys) {
        for (const char* host : {"harmony", "blender", "maya"}) {
            QCheckBox* box = window.box(key, host);
            if (!box || !box->isEnabled()) continue;
            box->setChecked(true);
            box->setFocus(Qt::TabFocusReason);
            break;
        }
    }
}

bool save(InstallerWindow& window, const fs::path& folder, const Setting& setting,
          const std::string& state) {
    QTest::qWait(80);
    const fs::path file = folder / ("window_" + setting.name() + "_" + state + ".png");
    const bool ok = window.grab().save(QString::fromStdString(path_string(file)));
    std::printf("%s %s (%dx%d device pixels)\n", ok ? "wrote" : "FAILED", path_string(file).c_str(),
                int(window.width() * window.devicePixelRatioF()),
                int(window.height() * window.devicePixelRatioF()));
    return ok;
}

void press_install(InstallerWindow& window) {
    window.install_button()->click();
}

// Start, ticked with the keyboard focus on a box, running (Install become Cancel), finished
// (with 16 made-up products: finished with errors).
bool render_main_states(const Setting& setting, const fs::path& folder) {
    bool ok = true;
    auto shot = open(setting, false, 2);
    ok &= save(*shot->window, folder, setting, "start");
    tick_three(*shot->window, setting);
    ok &= save(*shot->window, folder, setting, "ticked_focus");
    if (setting.table) {
        // The made-up products have no payloads: every pair fails.
        press_install(*shot->window);
        ok &= wait_until([&] { return !shot->window->running(); });
        return ok && save(*shot->window, folder, setting, "finished_errors");
    }
    press_install(*shot->window);
    ok &= wait_until([&] { return shot->source->holding(); });
    ok &= wait_until([&] { return shot->window->progress_bar()->isVisible(); });
    ok &= save(*shot->window, folder, setting, "running");
    shot->source->release();
    ok &= wait_until([&] { return !shot->window->running(); });
    return ok && save(*shot->window, folder, setting, "finished");
}

// Holds the manifest lock, as another installer would, until the object goes.
class OtherInstaller {
  public:
    OtherInstaller()
        : thread_([this] {
              ManifestLock lock;
              std::unique_lock<std::mutex> guard(mutex_);
              held_ = true;
              changed_.notify_all();
              changed_.wait(guard, [this] { return done_; });
          }) {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [this] { return held_; });
    }
    ~OtherInstaller() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            done_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, done_ = false;
    std::thread thread_;
};

// Waiting for another installer, cancelled, finished with errors, and long paths elided.
bool render_other_states(const Setting& setting, const fs::path& folder) {
    bool ok = true;
    {
        auto shot = open(setting, true);
        tick_three(*shot->window, setting);
        auto other = std::make_unique<OtherInstaller>();
        press_install(*shot->window);
        ok &= wait_until(
            [&] { return shot->window->feedback_label()->text().toStdString() == WAITING_LINE; });
        ok &= save(*shot->window, folder, setting, "waiting");
        other.reset();
        ok &= wait_until([&] { return !shot->window->running(); });
    }
    {
        auto shot = open(setting, true, 2);
        tick_three(*shot->window, setting);
        press_install(*shot->window);
        ok &= wait_until([&] { return shot->source->holding(); });
        press_install(*shot->window);
        shot->source->release();
        ok &= wait_until([&] { return !shot->window->running(); });
        ok &= save(*shot->window, folder, setting, "cancelled");
    }
    {
        auto shot = open(setting, true, 0, [](SandboxMachine& machine) {
            const std::string deep = path_string(machine.harmony) + "/" + std::string(60, 'a') +
                                     "/" + std::string(60, 'b') + "/2500-scripts";
            machine.det.harmony.front().all_scripts = {deep};
            machine.det.harmony.front().scripts = deep;
            machine.det.python39 =
                std::optional<std::string>("/opt/" + std::string(120, 'p') + "/bin/python3.9");
        });
        ok &= save(*shot->window, folder, setting, "long_paths");
    }
    return ok;
}

// 16 products shaped like the shipped ones, keyed p100 to p115.
const ProductTable& sixteen_products() {
    static const ProductTable table = [] {
        ProductTable made;
        for (int i = 0; i < 16; ++i) {
            ProductRow row = PRODUCTS.rows[i % PRODUCTS.rows.size()];
            // Appended: GCC 12 at -O3 reports a false -Wrestrict for the concatenation.
            row.key = std::string("p").append(std::to_string(100 + i));
            row.name.append(" ").append(std::to_string(i + 1));
            row.released = true;
            made.rows.push_back(std::move(row));
        }
        return made;
    }();
    return table;
}

int render_scale(const std::string& scale, const fs::path& folder) {
    const Setting five{scale, nullptr, {"tpf", "tpr", "tsf"}};
    const Setting sixteen{scale, &sixteen_products(), {"p100", "p102", "p103"}};
    bool ok = render_main_states(five, folder);
    ok &= render_main_states(sixteen, folder);
    ok &= render_other_states(five, folder);
    return ok ? 0 : 1;
}

int run_scaled_child(const fs::path& folder) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", "1.5");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {SCALED_FLAG, QString::fromStdString(path_string(folder))});
    if (!child.waitForFinished(300000)) return 1;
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
    if (scaled) return render_scale("150", folder);
    int status = render_scale("100", folder);
    return run_scaled_child(folder) != 0 ? 1 : status;
}
