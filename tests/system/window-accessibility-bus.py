#!/usr/bin/python3
"""The preview window of the real video process as an assistive tool sees it on the real
AT-SPI bus: buttons press like a click, the disabled reset button says so, the mirror is a
check box, a slider set through the bus is saved. Run inside its own D-Bus session
(dbus-run-session); exits 77 (skipped) without pyatspi or the AT-SPI bus launcher."""
import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time

try:
    import pyatspi
except ImportError:
    print("python3-pyatspi is not installed (scripts/install-deps)")
    sys.exit(77)

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
if not os.path.exists(LAUNCHER):
    print("at-spi2-core is not installed (scripts/install-deps)")
    sys.exit(77)

binary = sys.argv[1]
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            value = condition()
        except Exception:
            value = None
        if value:
            return value
        time.sleep(0.05)
    return None


def owned(name):
    reply = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
        capture_output=True, text=True, timeout=10)
    return "boolean true" in reply.stdout


def nodes(node):
    out = [node]
    for child in node:
        if child is not None:
            out.extend(nodes(child))
    return out


def app():
    for a in pyatspi.Registry.getDesktop(0):
        if a is not None and a.name and "mistvane" in a.name.lower():
            return a
    return None


def named(name, role=None):
    for n in nodes(app()):
        if n.name == name and (role is None or n.getRoleName() == role):
            return n
    return None


def state(node, flag):
    return node.getState().contains(flag)


def act(node, action):
    a = node.queryAction()
    for i in range(a.nActions):
        if a.getName(i) == action:
            return a.doAction(i)
    return False


work = tempfile.mkdtemp(prefix="mistvane-atspi-")
children = []
try:
    display_file = open(os.path.join(work, "display"), "w+")
    # One server at a time picks its display, as the other window tests do: two starting at
    # the same moment could take the same number.
    with open("/tmp/mistvane-test-xvfb.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        children.append(subprocess.Popen(
            ["Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            stdout=display_file, stderr=subprocess.DEVNULL))
        display = wait_for(lambda: open(display_file.name).read().strip())
    check(bool(display), "the X server started")
    env = dict(os.environ, DISPLAY=":" + display, QT_QPA_PLATFORM="xcb", LANGUAGE="ja",
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
               XDG_CONFIG_HOME=os.path.join(work, "config"),
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
    # One bus launcher: the one D-Bus starts when asked for org.a11y.Bus. A second one started here with the display would also name its own bus on the X
    # root window, and on a busy machine the app could take that one while this script reads
    # the other.
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
                    "string:org.a11y.Bus", "uint32:0"], capture_output=True, timeout=30)
    check(wait_for(lambda: owned("org.a11y.Bus"), 60) is not None, "the AT-SPI bus is up")
    video = subprocess.Popen([binary, "--video", "--preview", "--sample-camera"], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(work, "video.log"), "w"))
    children.append(video)

    use = wait_for(lambda: named("今の設定で始める", "push button"), 30)
    check(use is not None, "the chooser's button is on the bus")
    if use is None:
        sys.exit(1)
    check(state(use, pyatspi.STATE_ENABLED), "今の設定で始める is enabled")
    check(act(use, "Press"), "Press on 今の設定で始める")
    bar = wait_for(lambda: named("気分を選び直す", "push button"))
    check(bar is not None and state(bar, pyatspi.STATE_SHOWING),
          "the press left the chooser: the control bar shows")

    reset = named("気分を選ぶと元に戻せます")
    check(reset is not None and reset.getRoleName() == "push button", "reset is a button")
    check(reset is not None and not state(reset, pyatspi.STATE_ENABLED)
          and not state(reset, pyatspi.STATE_SENSITIVE), "reset is neither enabled nor sensitive")

    mirror = named("左右反転")
    check(mirror is not None and mirror.getRoleName() == "check box", "the mirror is a check box")
    check(mirror is not None and not state(mirror, pyatspi.STATE_CHECKED), "mirroring is off")
    act(mirror, "Toggle")
    check(wait_for(lambda: state(named("左右反転"), pyatspi.STATE_CHECKED)) is not None,
          "Toggle turns mirroring on")

    check(act(named("詳細", "push button"), "Press"), "Press on 詳細")
    slider = wait_for(lambda: named("不透明度、すっからくっきり", "slider"))
    check(slider is not None, "the details panel opened: the opacity slider is on the bus")
    if slider is not None:
        value = slider.queryValue()
        check((value.minimumValue, value.maximumValue) == (0.0, 100.0), "opacity range 0 to 100")
        value.currentValue = 30.0
        check(wait_for(lambda: slider.queryValue().currentValue == 30.0) is not None,
              "the opacity slider takes 30 from the bus")

    layout_path = os.path.join(env["XDG_CONFIG_HOME"], "mistvane", "layout")

    def saved():
        with open(layout_path) as f:
            record = json.load(f)
        return record if record.get("mirror") and record.get("transparencyPercent") == 70 else None

    check(wait_for(saved) is not None, "mirror and a transparency of 70 saved")
    video.stdin.close()
    check(wait_for(lambda: video.poll() is not None), "the video process ends with its input")
finally:
    for child in reversed(children):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
sys.exit(1 if failures else 0)
