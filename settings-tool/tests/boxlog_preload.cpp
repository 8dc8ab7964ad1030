// Test support, preloaded into the real ollerton by the end-to-end tests: records the title and
// text of every message box when it shows, one line each ("title<TAB>text", line breaks of the
// text written as \n), in the file named by ORVIK_BOX_LOG. It wraps the QApplication
// constructor, which the program calls directly, to watch the application's events.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QMessageBox>

namespace {

class BoxLog : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* box = qobject_cast<QMessageBox*>(watched)) record(*box);
        return false;
    }

private:
    static void record(const QMessageBox& box)
    {
        const QByteArray path = qgetenv("ORVIK_BOX_LOG");
        if (path.isEmpty()) return;
        QByteArray line = box.windowTitle().toUtf8() + '\t' + box.text().toUtf8();
        line.replace('\n', "\\n");
        line += '\n';
        const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const ssize_t written = write(fd, line.constData(), size_t(line.size()));
        (void)written;
        close(fd);
    }
};

}  // namespace

// QApplication::QApplication(int&, char**, int), complete-object constructor.
extern "C" void _ZN12QApplicationC1ERiPPci(QApplication* self, int& argc, char** argv, int flags)
{
    using Constructor = void (*)(QApplication*, int&, char**, int);
    static const Constructor real =
        reinterpret_cast<Constructor>(dlsym(RTLD_NEXT, "_ZN12QApplicationC1ERiPPci"));
    real(self, argc, argv, flags);
    self->installEventFilter(new BoxLog(self));
}
