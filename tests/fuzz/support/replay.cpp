#include "tests/fuzz/support/fuzzsupport.h"

#include <QDir>
#include <QFile>

#include <cstdio>

// Runs a fuzz target's entry point, without libFuzzer, over the inputs in
// seeds/ and regressions/ of the target's folder: the inputs that once failed
// stay checked wherever the tests run, clang or not.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TARGET-FOLDER\n", argv[0]);
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    const QDir target(QString::fromLocal8Bit(argv[1]));
    int replayed = 0;
    for (const char *folder : { "seeds", "regressions" }) {
        const QDir inputs(target.filePath(folder));
        for (const QString &name : inputs.entryList(QDir::Files, QDir::Name)) {
            QFile input(inputs.filePath(name));
            if (!input.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "Cannot read %s\n", qPrintable(input.fileName()));
                return 1;
            }
            const QByteArray bytes = input.readAll();
            std::printf("%s/%s\n", folder, qPrintable(name));
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(
                reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
            ++replayed;
        }
    }
    std::printf("%d inputs replayed\n", replayed);
    // No input at all would prove nothing: a folder has moved.
    return replayed > 0 ? 0 : 1;
}
