#include "publisher.h"
#include "signingkey.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

const char description[]
    = "Writes the update schema that lists every file below RELEASE_ROOT, the folder that\n"
      "holds the version folders (talvix-1.2.3/...). The installer downloads each file from\n"
      "BASE-URL/<path below RELEASE_ROOT> and checks it against its SHA-256 digest.\n"
      "\n"
      "Nothing is written when a name would not install the same way on Windows and Linux\n"
      "(device names such as CON or nul.txt, a trailing dot or space, <>:\"/\\|?*, control\n"
      "characters, # or %, names differing only in case), when a symbolic link is broken or\n"
      "leads out of RELEASE_ROOT, or when a file cannot be read. Symbolic links inside\n"
      "RELEASE_ROOT are followed. The output file, its signature and RELEASE_ROOT/.talvix-chunks\n"
      "are never listed. An existing schema is only replaced once the new one is complete.\n"
      "\n"
      "Each file of 4 MiB or more also gets a chunk index, RELEASE_ROOT/.talvix-chunks/\n"
      "<its SHA-256>.idx; upload that folder with the files. With it, an installer that has\n"
      "an older copy of the file fetches only the changed parts.\n"
      "\n"
      "Put the signed installer of each release at RELEASE_ROOT/Talvix.exe: installed players\n"
      "update their copy of the installer from there.";

int fail(const QString &message, int exitCode)
{
    std::fprintf(stderr, "talvix-publish: %s\n", qPrintable(message));
    return exitCode;
}

int usageError(const QString &message)
{
    return fail(message + " (see --help)", 2);
}

int writeKeyPair(const QString &name)
{
    QString error;
    const QByteArray publicKey = SigningKey::generate(name, &error);
    if (publicKey.isEmpty())
        return fail(error, 1);
    // Only the public half is ever printed.
    std::printf("%s\n", publicKey.constData());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("talvix-publish");

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption baseUrl("base-url",
        "Required. The https URL of the folder the server publishes RELEASE_ROOT as, e.g. "
        "https://updates.example/client/files. A trailing / is dropped.",
        "url");
    const QCommandLineOption version("version",
        "Required. The release's version, a positive decimal number such as 1.5, written as "
        "the schema's JSON number reads back: 1.10, 2.0 and 01.5 are refused, as they would "
        "read as 1.1, 2 and 1.5.",
        "number");
    const QCommandLineOption expiresIn("expires-in",
        "The schema expires this many days from now (default: 30), a whole number from 1 to "
        "3650. Installers built with a signing key refuse an expired schema, so a studio "
        "re-signs the schema on a schedule, publishing it again before it expires.",
        "days", "30");
    const QCommandLineOption output({ "o", "output" },
        "Where to write the schema (default: schema.json in the current folder).", "file",
        "schema.json");
    const QCommandLineOption signingKey("signing-key",
        "Also write OUTPUT.sig, the base64 Ed25519 signature of the schema's exact bytes, "
        "made with this private key file. Installers built with the matching public key "
        "(TALVIX_SIGNING_KEY) read only schemas whose signature verifies.",
        "file");
    const QCommandLineOption generateKey("generate-key",
        "Write a new key pair instead of publishing: NAME, the private key (readable by its "
        "owner only; keep it off the update server), and NAME.pub. Prints the public key in "
        "the form TALVIX_SIGNING_KEY takes. Existing files are never replaced.",
        "name");
    parser.addOptions({ baseUrl, version, output, expiresIn, signingKey, generateKey });
    parser.addPositionalArgument("RELEASE_ROOT", "The folder whose files to publish.");

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(generateKey))
        return writeKeyPair(parser.value(generateKey));
    for (const QCommandLineOption &option : { baseUrl, version }) {
        if (!parser.isSet(option))
            return usageError(QString("--%1 is required").arg(option.names().constFirst()));
    }
    if (parser.positionalArguments().size() != 1)
        return usageError("give exactly one RELEASE_ROOT");

    Publisher publisher({ parser.value(baseUrl), parser.value(version), parser.value(output),
        parser.positionalArguments().constFirst(), parser.value(signingKey),
        parser.value(expiresIn) });
    if (!publisher.publish())
        return fail(publisher.error(), 1);
    std::printf("talvix-publish: %s\n", qPrintable(publisher.summary()));
    return 0;
}
