#pragma once

class QAccessibleInterface;
class QObject;
class QString;

namespace mistvane::ui {

// Assistive tools see the window's buttons (Qt Quick Controls) through this interface instead
// of Qt Quick's own, which in Qt 6.4 reports a disabled button as enabled and answers the
// Press action without pressing. Role, name and description still come from the attached
// Accessible properties. Made known to Qt by `installControlAccessible`.
QAccessibleInterface* controlAccessible(const QString& className, QObject* object);

// Once per process; later calls do nothing.
void installControlAccessible();

}  // namespace mistvane::ui
