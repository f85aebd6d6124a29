// Opens a page in QtWebKit with plug-ins and script enabled and passes every line the page
// writes to its console to standard output. The page says it is finished by writing the done
// line; the driver then saves a screenshot if asked, optionally reloads the page, and exits 0.
// A page that does not finish within the time limit, or does not load, exits non-zero.
//
//   tolvex-qtwebkit-driver [--plugin-dir DIR] [--timeout SECONDS] [--screenshot FILE]
//                          [--reloads N] [--leak-check] [--done-line TEXT] [--size WxH] PAGE
//
// PAGE is a file path or a URL. Whatever else writes to standard output (the plug-in's own
// lines) goes to standard error. Plug-ins are looked for in QTWEBKIT_PLUGIN_PATH, which
// --plugin-dir sets. With --reloads the page is loaded N more times after it first finished,
// and after each finished load the process's resident memory is written to standard error as
// "driver: load K resident KB"; before each reload the engine's memory caches are cleared,
// which also collects script garbage. Alerts, confirmations and prompts are written out as
// "alert: TEXT", "confirm: TEXT" and "prompt: TEXT" and answered at once (true, the default
// text), so no dialog ever waits for a person.
//
// --leak-check (sanitized build): once the page has finished for the last time the page is
// closed, the engine's memory caches are cleared (which also collects script garbage), and the
// sanitizer reports to standard error every block that nothing refers to any more, followed by
// "driver: leak check done". The report's stacks tell whose blocks they are.
#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

struct Options {
    QString page;
    QString pluginDir;
    QString screenshot;
    QString doneLine = QStringLiteral("done");
    int timeoutSeconds = 60;
    int reloads = 0;
    bool leakCheck = false;
    QSize size{1024, 768};
};

void usage() {
    std::fprintf(stderr,
                 "usage: tolvex-qtwebkit-driver [--plugin-dir DIR] [--timeout SECONDS] "
                 "[--screenshot FILE] [--reloads N] [--leak-check] [--done-line TEXT] "
                 "[--size WxH] PAGE\n");
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--plugin-dir" && hasValue) {
            options.pluginDir = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--timeout" && hasValue) {
            options.timeoutSeconds = std::atoi(argv[++i]);
        } else if (arg == "--screenshot" && hasValue) {
            options.screenshot = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--reloads" && hasValue) {
            options.reloads = std::atoi(argv[++i]);
        } else if (arg == "--leak-check") {
            options.leakCheck = true;
        } else if (arg == "--done-line" && hasValue) {
            options.doneLine = QString::fromUtf8(argv[++i]);
        } else if (arg == "--size" && hasValue) {
            int width = 0, height = 0;
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return false;
            options.size = QSize(width, height);
        } else if (!arg.empty() && arg[0] != '-' && options.page.isEmpty()) {
            options.page = QString::fromLocal8Bit(argv[i]);
        } else {
            return false;
        }
    }
    return !options.page.isEmpty() && options.timeoutSeconds > 0 && options.reloads >= 0;
}

// The process's resident memory, from the kernel's accounting.
long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Where the page's lines go: the standard output the driver was started with. Everything else
// that writes to the process's standard output (the plug-in's own lines) is sent to standard
// error instead, so the page's lines stand alone.
FILE* pageOutput = stdout;

void separatePageOutput() {
    std::fflush(stdout);
    const int own = dup(STDOUT_FILENO);
    if (own < 0) return;
    FILE* stream = fdopen(own, "w");
    if (!stream) {
        close(own);
        return;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
    pageOutput = stream;
}

void writeLine(const char* prefix, const QString& text) {
    std::fprintf(pageOutput, "%s%s\n", prefix, text.toUtf8().constData());
    std::fflush(pageOutput);
}

class ConsolePage : public QWebPage {
  public:
    ConsolePage(const QString& doneLine, std::function<void()> onDone)
        : doneLine_(doneLine), onDone_(std::move(onDone)) {}

  protected:
    void javaScriptConsoleMessage(const QString& message, int, const QString&) override {
        writeLine("", message);
        if (message == doneLine_) onDone_();
    }
    void javaScriptAlert(QWebFrame*, const QString& message) override {
        writeLine("alert: ", message);
    }
    bool javaScriptConfirm(QWebFrame*, const QString& message) override {
        writeLine("confirm: ", message);
        return true;
    }
    bool javaScriptPrompt(QWebFrame*, const QString& message, const QString& defaultValue,
                          QString* result) override {
        writeLine("prompt: ", message);
        if (result) *result = defaultValue;
        return true;
    }

  private:
    QString doneLine_;
    std::function<void()> onDone_;
};

bool saveScreenshot(QWebPage& page, const QString& file) {
    QImage image(page.viewportSize(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    page.mainFrame()->render(&painter);
    painter.end();
    return image.save(file);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// QtWebKit opens plug-ins with RTLD_DEEPBIND, which the address sanitizer refuses. The plug-in
// keeps all but its entry points hidden, so binding its symbols to itself first changes
// nothing: in the sanitized build the flag is dropped on the way to the real dlopen (the next
// definition after this executable's, the sanitizer's own).
extern "C" void* dlopen(const char* file, int mode) {
    using Open = void* (*)(const char*, int);
    static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    return next(file, mode & ~RTLD_DEEPBIND);
}
#endif

// In the sanitized native build the engine's own allocations that it never frees at exit (Qt,
// D-Bus, fonts) would fail every run: there is no leak check at exit, only the one asked for
// with --leak-check, whose report the caller reads. Unused in a build without the sanitizer.
extern "C" const char* __asan_default_options() {
    // A smaller quarantine keeps the resident memory of a long run close to what it would be
    // without the sanitizer, so reloads can show whether it stays flat.
    return "leak_check_at_exit=0:quarantine_size_mb=16";
}

namespace {
void checkLeaks() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_recoverable_leak_check();
    std::fprintf(stderr, "driver: leak check done\n");
#else
    std::fprintf(stderr, "driver: no leak check without the sanitizer\n");
#endif
}
}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 64;
    }
    // Read by QtWebKit when it first looks for plug-ins, so it is set before anything loads.
    if (!options.pluginDir.isEmpty()) {
        qputenv("QTWEBKIT_PLUGIN_PATH",
                QFileInfo(options.pluginDir).absoluteFilePath().toLocal8Bit());
    }
    separatePageOutput();
    QApplication app(argc, argv);

    QWebSettings* settings = QWebSettings::globalSettings();
    settings->setAttribute(QWebSettings::PluginsEnabled, true);
    settings->setAttribute(QWebSettings::JavascriptEnabled, true);
    // Every reload starts from the page's file again rather than from a cached copy.
    settings->setMaximumPagesInCache(0);
    settings->setObjectCacheCapacities(0, 0, 0);

    const QFileInfo file(options.page);
    const QUrl url = file.exists() ? QUrl::fromLocalFile(file.absoluteFilePath())
                                   : QUrl::fromUserInput(options.page);

    int status = 0;
    int loadsLeft = options.reloads;
    int load = 0;
    auto view = std::make_unique<QWebView>();
    ConsolePage* page = nullptr;
    bool finished = false;

    auto onDone = [&]() {
        // The page's own script is still running; the next step waits for it to return.
        QTimer::singleShot(0, [&]() {
            ++load;
            if (options.reloads > 0) {
                std::fprintf(stderr, "driver: load %d resident %ld KB\n", load,
                             residentKilobytes());
            }
            if (loadsLeft > 0) {
                --loadsLeft;
                // The engine's caches and script garbage would grow until their own limits;
                // cleared at every load, what remains is what the pages keep.
                QWebSettings::clearMemoryCaches();
                view->reload();
                return;
            }
            if (finished) return;
            finished = true;
            if (!options.screenshot.isEmpty() && !saveScreenshot(*page, options.screenshot)) {
                std::fprintf(stderr, "driver: could not save %s\n",
                             options.screenshot.toLocal8Bit().constData());
                status = 4;
            }
            app.exit(status);
        });
    };
    page = new ConsolePage(options.doneLine, onDone);
    page->setParent(view.get());
    view->setPage(page);
    view->resize(options.size);
    QObject::connect(page, &QWebPage::loadFinished, [&](bool ok) {
        if (ok || finished) return;
        std::fprintf(stderr, "driver: the page did not load: %s\n",
                     url.toString().toLocal8Bit().constData());
        finished = true;
        app.exit(3);
    });
    QTimer::singleShot(options.timeoutSeconds * 1000, [&]() {
        if (finished) return;
        std::fprintf(stderr, "driver: no \"%s\" line within %d seconds\n",
                     options.doneLine.toUtf8().constData(), options.timeoutSeconds);
        finished = true;
        app.exit(2);
    });

    view->show();
    view->load(url);
    const int result = app.exec();
    // The page goes first, so the plug-in's instances are destroyed while it is still loaded.
    view.reset();
    if (options.leakCheck && result == 0) {
        QWebSettings::clearMemoryCaches();
        // Objects the engine releases on its own later turns are given the chance.
        QTimer::singleShot(500, &app, [&]() { app.exit(0); });
        app.exec();
        checkLeaks();
    }
    return result;
}
