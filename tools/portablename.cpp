#include "portablename.h"

#include "updater/release/schemareader.h"

#include <QRegularExpression>

namespace {

struct Rule {
    QRegularExpression pattern;
    const char *problem;
};

const Rule rules[] = {
    { QRegularExpression(R"([\x00-\x1f])"), "contains a control character" },
    { QRegularExpression(R"([<>:"/\\|?*])"),
        R"(contains one of <>:"/\|?*, which Windows does not allow)" },
    // The installer appends names to the base URL unencoded: "#" would start a
    // fragment and "%41" would fetch "A".
    { QRegularExpression("[#%]"), "contains # or %, which would change its download URL" },
    { QRegularExpression("[. ]$"), "ends in a dot or space, which Windows drops" },
    // Windows ignores the extension and trailing spaces when it matches these.
    { QRegularExpression(QStringLiteral("^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$"
                                        "|COM[1-9\u00b9\u00b2\u00b3]|LPT[1-9\u00b9\u00b2\u00b3])"
                                        " *(\\.|$)"),
          QRegularExpression::CaseInsensitiveOption),
        "is a device name on Windows" },
};

} // namespace

QString PortableName::problem(const QString &name)
{
    if (!SchemaReader::isPlainFileName(name))
        return QStringLiteral("is not a plain file name, so the installer would skip it");
    for (const Rule &rule : rules) {
        if (name.contains(rule.pattern))
            return QString::fromUtf8(rule.problem);
    }
    return {};
}
