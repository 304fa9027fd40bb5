/*
 * Gives assistive tools a working view of buttons and check boxes. Qt calls the installed factory,
 * controlAccessible, which wraps a matching item in a ControlInterface. That object stores no copy
 * of the control's state: each query reads the live item, its QML properties or its attached
 * Accessible values. Actions go the other way, by invoking the control's own methods and signals
 * by name. The item may be destroyed while a tool still holds the interface, so the queries test
 * item_ first.
 */
#include "app/ui/ControlAccessible.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

namespace mistvane::ui {

namespace {

// The Qt Quick Controls buttons the window uses.
bool isButtonClass(const QString& name) {
    // Exact C++ class names of Qt Quick Controls. Another kind of control gets this interface only
    // when its class is added here.
    return name == QLatin1String("QQuickButton") || name == QLatin1String("QQuickToolButton") ||
           name == QLatin1String("QQuickCheckBox");
}

class ControlInterface final : public QAccessibleObject, public QAccessibleActionInterface {
  public:
    explicit ControlInterface(QQuickItem* item) : QAccessibleObject(item), item_(item) {
        // Tools keep what they were told; a change of the enabled state is told to them.
        QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
            QAccessible::State changed;
            // In this event a set bit means that the state changed, not that it is now true. Tools
            // then read the new value from state().
            changed.disabled = true;
            QAccessibleStateChangeEvent event(item, changed);
            QAccessible::updateAccessibility(&event);
        });
    }

    bool isValid() const override { return item_ && QAccessibleObject::isValid(); }
    QWindow* window() const override { return item_ ? item_->window() : nullptr; }

    QAccessibleInterface* parent() const override {
        if (!item_) {
            return nullptr;
        }
        // Ancestors without an accessible interface are skipped, so the nearest one that has it
        // becomes the parent. The walk stops at the window's content item, and the window itself
        // then answers.
        for (QQuickItem* up = item_->parentItem(); up; up = up->parentItem()) {
            if (up == item_->window()->contentItem()) {
                break;
            }
            if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(up)) {
                return found;
            }
        }
        return QAccessible::queryAccessibleInterface(item_->window());
    }
    // A button is a leaf to tools: the items it is built from are not exposed.
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        if (!item_) {
            return {};
        }
        if (t == QAccessible::Name) {
            // An explicit Accessible.name wins; without one the button's visible text serves as
            // its name.
            const QString name = attached("name").toString();
            return name.isEmpty() ? item_->property("text").toString() : name;
        }
        if (t == QAccessible::Description) {
            return attached("description").toString();
        }
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QAccessible::Role role() const override {
        // An unset role reads as 0, which is NoRole, and the role then follows from whether the
        // control is checkable.
        const int role = attached("role").toInt();
        if (role != QAccessible::NoRole) {
            return QAccessible::Role(role);
        }
        return checkable() ? QAccessible::CheckBox : QAccessible::Button;
    }

    QAccessible::State state() const override {
        QAccessible::State s;
        if (!item_) {
            s.invalid = true;
            return s;
        }
        QQuickWindow* w = item_->window();
        // An item faded to zero opacity still counts as visible in Qt Quick, so opacity is tested
        // as well.
        s.invisible =
            !item_->isVisible() || !w || !w->isVisible() || qFuzzyIsNull(item_->opacity());
        s.disabled = !item_->isEnabled();
        s.focusable = item_->activeFocusOnTab();
        s.focused = item_->hasActiveFocus();
        s.checkable = checkable();
        s.checked = s.checkable && item_->property("checked").toBool();
        s.pressed = item_->property("pressed").toBool();
        return s;
    }

    QRect rect() const override {
        if (!item_ || !item_->window()) {
            return {};
        }
        // Mapping the whole rectangle to the scene takes in any scaling of the item or its
        // parents, so the reported size is the one on screen.
        const QRectF scene = item_->mapRectToScene(QRectF(0, 0, item_->width(), item_->height()));
        return QRect(item_->window()->mapToGlobal(scene.topLeft().toPoint()),
                     scene.size().toSize());
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast has to be made here: the action base lies at another address within the object
        // than the first base, and the caller gets only a void pointer.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override {
        QStringList names{pressAction()};
        if (checkable()) {
            names << toggleAction();
        }
        if (item_ && item_->activeFocusOnTab()) {
            names << setFocusAction();
        }
        return names;
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // What a click does: a disabled control does nothing; a check box changes and says so.
    void doAction(const QString& action) override {
        if (!item_ || !item_->isEnabled() || !item_->isVisible()) {
            return;
        }
        // Focus is handled apart and returns, so that focusing a control never presses it.
        if (action == setFocusAction()) {
            item_->forceActiveFocus(Qt::OtherFocusReason);
            return;
        }
        if (action != pressAction() && action != toggleAction()) {
            return;
        }
        if (checkable()) {
            // Calling toggle() changes the check state but does not emit toggled, which Qt Quick
            // Controls reserves for user interaction. It is therefore emitted by hand, after the
            // change and before clicked, so handlers already read the new checked value.
            QMetaObject::invokeMethod(item_, "toggle");
            QMetaObject::invokeMethod(item_, "toggled");
        }
        QMetaObject::invokeMethod(item_, "clicked");
    }

  private:
    QVariant attached(const char* name) const {
        if (!item_) {
            return {};
        }
        // The item's QML context is passed because an attached name such as Accessible.name is
        // resolved through that context's imports.
        return QQmlProperty(item_, QLatin1String("Accessible.") + QLatin1String(name),
                            qmlContext(item_))
            .read();
    }
    bool checkable() const { return item_ && item_->property("checkable").toBool(); }

    // Turns null when the item is destroyed; a plain pointer would be left dangling in an
    // interface that outlives it.
    QPointer<QQuickItem> item_;
};

}  // namespace

QAccessibleInterface* controlAccessible(const QString& className, QObject* object) {
    // Qt asks first with the object's own class name and then with those of its base classes, so a
    // QML type derived from Button still matches as QQuickButton. A null answer lets Qt try other
    // factories.
    if (!isButtonClass(className)) {
        return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(object);
    // Qt's accessibility cache takes ownership of the returned interface.
    return item ? new ControlInterface(item) : nullptr;
}

void installControlAccessible() {
    static const bool installed = [] {
        QAccessible::installFactory(&controlAccessible);
        return true;
    }();
    (void)installed;
}

}  // namespace mistvane::ui
