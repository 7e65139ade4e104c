// The window's rules that its tests reach without a whole window (start-up, the message box,
// eliding a line); the launcher opens the window through window_start.hpp.
#pragma once

#include <memory>

#include <QFontMetrics>
#include <QString>

#include "launch_context.hpp"
#include "source.hpp"
#include "window.hpp"

namespace tilvo::detail {

// The snapshot source when the snapshot folder (`context.snapshot`, else the shipped one)
// exists, else the online source over the catalog at the context's base. Throws CatalogError
// when the catalog cannot be fetched, verified or parsed.
std::unique_ptr<PayloadSource> _gui_source(const LaunchContext& context = {});

// Shows the dialog as a modal message box and returns the answer; a yes/no question has No as
// its default button, the three-way question Cancel.
Answer _message_box(QWidget* parent, const Dialog& dialog);

// `text` as it fits into `width` pixels of `metrics`: whole when it fits, else its start and
// its end around "..." (7-bit, unlike the toolkit's own ellipsis).
QString _elide_middle(const QString& text, const QFontMetrics& metrics, int width);

}  // namespace tilvo::detail
