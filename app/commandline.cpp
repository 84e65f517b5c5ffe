#include "app/commandline.h"

#include "common/fixedtexts.h"

void CommandLine::parse(QCommandLineParser &parser, QStringList arguments)
{
    const QCommandLineOption hide(
        fixed::name::hideOption, fixed::name::hideDescription, fixed::name::optionValueName);
    const QCommandLineOption uninstall(fixed::name::uninstallOption,
        fixed::name::uninstallDescription, fixed::name::optionValueName);
    // A full repair: every installed file is read, whatever was verified before.
    const QCommandLineOption verify(verifyOption, "Check every installed file byte for byte.");
    parser.addOption(hide);
    parser.addOption(uninstall);
    parser.addOption(verify);
    // Moved before the others, so that no option that takes a value swallows it.
    const QString verifyArgument = QStringLiteral("--") + verifyOption;
    if (arguments.size() > 1 && arguments.removeAll(verifyArgument) > 0)
        arguments.insert(1, verifyArgument);
    parser.parse(arguments);
}
