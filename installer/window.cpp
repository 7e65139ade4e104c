#include "window.hpp"

#include <QApplication>
#include <QWidget>

#include "gui_model.hpp"
#include "products.hpp"
#include "stamp.hpp"

namespace tilvo {

int run_gui(const CliContext&) {
    static int argc = 1;
    static char name[] = "tilvo-tools-installer";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(
        QString::fromStdString("Tilvo Tools - Installer " + label(INSTALLER_VERSION)));
    window.resize(WIN_W, MIN_H);
    window.show();
    return app.exec();
}

}  // namespace tilvo
