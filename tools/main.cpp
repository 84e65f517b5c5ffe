/*
 * Parses the command line, picks one of four jobs (checking an upload, writing a key pair,
 * renewing a schema, publishing a release) and passes the values as typed to the class that does
 * the work. The jobs are tested in a fixed order, and each returns before the options of the later
 * ones are looked at. Results go to stdout, warnings and errors to stderr. The exit code is 0 for
 * success, 1 when the job failed and 2 when the command line was wrong.
 */
#include "common/buildconfig.h"
#include "httpsfetcher.h"
#include "publisher.h"
#include "schemarenewal.h"
#include "signingkey.h"
#include "uploadcheck.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

// Shown by --help. Much of it states rules that other classes enforce, such as which names are
// refused and from what size a file gets a chunk index, so a change to one of those rules has to
// be repeated here.
const char description[]
    = "Writes the update schema that lists the files below RELEASE_ROOT, the folder that\n"
      "holds the version folders (talvix-1.2.3/...). The installer downloads each file from\n"
      "BASE-URL/<path below RELEASE_ROOT> and checks it against its SHA-256 digest.\n"
      "\n"
      "Only the newest version folder (by version number: talvix-1.10.0 after talvix-1.9.0)\n"
      "is listed, with every other folder and file of RELEASE_ROOT: a new player fetches one\n"
      "client, and a player of an older release builds the new one from the client on its\n"
      "own disk. --all-versions lists every version folder.\n"
      "\n"
      "Every run prints what the release changes against the previous schema (the one at\n"
      "--output, or --previous), what a player on the previous release and a new player\n"
      "fetch, what was written and when the schema expires. --dry-run prints it and writes\n"
      "nothing.\n"
      "\n"
      "Refused, unless --publish-anyway: a version not higher than the previous schema's; a\n"
      "version folder without Talvix.exe; a folder named like a version folder that is none\n"
      "(talvix-1.2, talvix-1.2.x). Always refused: a file under .talvix-installer/, the\n"
      "installer's own folder. More than three listed version folders are warned about.\n"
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
      "update their copy of the installer from there.\n"
      "\n"
      "Also:\n"
      "  talvix-publish --renew SCHEMA --signing-key KEY [--expires-in DAYS]\n"
      "      gives a published schema a new expiry and publication time and signs it again,\n"
      "      in well under a second, without reading the release.\n"
      "  talvix-publish check SCHEMA-URL [--public-key KEY] [--full]\n"
      "      checks an upload as installers will meet it (see talvix-publish check --help).";

// Shown by "talvix-publish check --help" only; the main help just points to it. The exit code it
// promises is set at the end of runCheck().
const char checkDescription[]
    = "Fetches SCHEMA-URL and SCHEMA-URL.sig as an installer does (the system's roots and the\n"
      "CA built in, no TLS error ignored) and checks that every listed file and chunk index is\n"
      "on the host with the listed size (a one-byte range request each; with --full the whole\n"
      "body, and its digest too), that the host answers range requests, that the signature\n"
      "verifies and that the schema has not expired. Prints what is missing or wrong and exits\n"
      "with 1 when anything is.";

// Returns the exit code it is given, so that a caller can report and leave in one statement. The
// message is passed as an argument and not as the format, so a % in a path is printed as it
// stands.
int fail(const QString &message, int exitCode)
{
    std::fprintf(stderr, "talvix-publish: %s\n", qPrintable(message));
    return exitCode;
}

// Exit code 2 lets a script tell a mistyped command from a job that was started and failed, which
// gives 1.
int usageError(const QString &message)
{
    return fail(message + " (see --help)", 2);
}

// Output to a pipe or file is buffered in blocks, so the flush makes the text appear at once and
// in order with what goes to stderr.
void print(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

int writeKeyPair(const QString &name)
{
    QString error;
    const QByteArray publicKey = SigningKey::generate(name, &error);
    // An empty key is the sign of failure, and only then is the error text used.
    if (publicKey.isEmpty())
        return fail(error, 1);
    // Only the public half is ever printed.
    std::printf("%s\n", publicKey.constData());
    return 0;
}

// Base64 of the raw key, given as it stands or as the file that holds it
// (NAME.pub); empty when it is neither.
QByteArray publicKeyFrom(const QString &given)
{
    // The file is tried first, so a file whose name happens to equal the given text wins over the
    // text itself. The read is bounded because the path may name any file, however large, and
    // trimming removes the line break that usually ends a text file.
    QFile file(given);
    const QByteArray text
        = file.open(QIODevice::ReadOnly) ? file.read(1024).trimmed() : given.toLatin1();
    // A character outside the base64 alphabet makes the decoding fail instead of being skipped, so
    // a damaged key is not taken for a different one. A raw Ed25519 public key has 32 bytes, which
    // is 44 characters of padded base64; any other length is refused.
    const auto key = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return key && key.decoded.size() == 32 ? key.decoded : QByteArray();
}

// Runs the check command with a parser of its own, as its options differ from those for
// publishing. It uses parse() and not process(), which would print its own message and exit with 1
// on a bad option, where usageError() gives 2.
int runCheck(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(checkDescription));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption publicKey("public-key",
        "The studio's public key (base64, as TALVIX_SIGNING_KEY takes it) or the file that holds "
        "it (NAME.pub from --generate-key); the default is the key this tool was built with. "
        "Without one the signature is not checked.",
        "key");
    const QCommandLineOption full("full",
        "Fetch every file and chunk index whole and compare "
        "its digest too.");
    parser.addOptions({ publicKey, full });
    parser.addPositionalArgument("check", "");
    parser.addPositionalArgument("SCHEMA-URL", "The https URL of the uploaded schema.json.");
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // Help is looked at before the arguments are counted, so it works without a SCHEMA-URL.
    // showHelp() ends the process and does not return.
    if (parser.isSet(help))
        parser.showHelp(0);
    // The word "check" is itself the first positional argument, so one URL makes two, and the URL
    // is at index 1.
    if (parser.positionalArguments().size() != 2)
        return usageError("give exactly one SCHEMA-URL");
    const QString schemaUrl = parser.positionalArguments().at(1);
    if (!HttpsFetcher::isHttpsUrl(schemaUrl))
        return usageError(QString("\"%1\" is not an https URL").arg(schemaUrl));
    const QString keyText
        = parser.isSet(publicKey) ? parser.value(publicKey) : QString(buildconfig::signingKey);
    const QByteArray key = keyText.isEmpty() ? QByteArray() : publicKeyFrom(keyText);
    // No key at all is allowed and means that the signature is not checked. A key that was given
    // but cannot be read is an error, since going on without it would quietly drop the check the
    // user asked for.
    if (!keyText.isEmpty() && key.isEmpty())
        return usageError(QString("\"%1\" is no Ed25519 public key in base64, nor a file that "
                                  "holds one")
                              .arg(keyText));
    UploadCheck check({ schemaUrl, key, parser.isSet(full) });
    return check.run() ? 0 : 1;
}

// Signs an existing schema again with a new expiry. The number of days arrives as text, and is
// "30" when --expires-in was not given, because the parser then returns the option's default.
int runRenewal(const QString &schema, const QString &signingKey, const QString &expiresIn)
{
    SchemaRenewal renewal(schema, signingKey, expiresIn);
    if (!renewal.renew())
        return fail(renewal.error(), 1);
    print(renewal.summary());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("talvix-publish");
    // This has to come before the main parser, which does not know --public-key and --full and
    // would reject them. Only the first argument is compared, so a release folder named check must
    // be written as ./check or follow an option. With no arguments value(1) is an empty string and
    // the test is false.
    if (QCoreApplication::arguments().value(1) == QLatin1String("check"))
        return runCheck(QCoreApplication::arguments());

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
        "re-signs the schema on a schedule with --renew, well before it expires.",
        "days", "30");
    // The long name comes last on purpose: the message for --renew takes the last name, so that -o
    // is reported as --output.
    const QCommandLineOption output({ "o", "output" },
        "Where to write the schema (default: schema.json in the current folder).", "file",
        "schema.json");
    const QCommandLineOption signingKey("signing-key",
        "Also write OUTPUT.sig, the base64 Ed25519 signature of the schema's exact bytes, "
        "made with this private key file. Installers built with the matching public key "
        "(TALVIX_SIGNING_KEY) read only schemas whose signature verifies.",
        "file");
    const QCommandLineOption previous("previous",
        "The schema players have now, a file or an https URL, to compare the release with "
        "(default: the schema at --output, when there is one).",
        "file|url");
    const QCommandLineOption allVersions(
        "all-versions", "List every version folder, not only the newest.");
    const QCommandLineOption dryRun(
        "dry-run", "Print what the release would change and cost; write nothing.");
    const QCommandLineOption publishAnyway("publish-anyway",
        "Publish what would otherwise be refused (a version not higher than the previous one, "
        "a version folder without Talvix.exe, a misnamed version folder), with a warning.");
    const QCommandLineOption renew("renew",
        "Instead of publishing: give the schema SCHEMA a new expiry (--expires-in) and "
        "publication time and sign it again with --signing-key; its files stay listed byte for "
        "byte as they were. The schema's signature must verify with that key.",
        "schema");
    const QCommandLineOption generateKey("generate-key",
        "Write a new key pair instead of publishing: NAME, the private key (readable by its "
        "owner only; keep it off the update server), and NAME.pub. Prints the public key in "
        "the form TALVIX_SIGNING_KEY takes. Existing files are never replaced.",
        "name");
    parser.addOptions({ baseUrl, version, output, expiresIn, signingKey, previous, allVersions,
        dryRun, publishAnyway, renew, generateKey });
    parser.addPositionalArgument("RELEASE_ROOT", "The folder whose files to publish.");

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(help))
        parser.showHelp(0);
    // Key generation needs neither a release folder nor the required options, so it is handled
    // before those are checked.
    if (parser.isSet(generateKey))
        return writeKeyPair(parser.value(generateKey));
    if (parser.isSet(renew)) {
        if (!parser.isSet(signingKey))
            return usageError("--renew needs --signing-key");
        // Options that would have no effect on a renewal are refused instead of ignored. For
        // example, --renew schema.json --signing-key key -o new.json stops with "--renew takes no
        // --output". --expires-in and --signing-key are left out of the list because a renewal
        // uses them. A new publishing option belongs in this list too.
        for (const QCommandLineOption &option :
            { baseUrl, version, output, previous, allVersions, dryRun, publishAnyway }) {
            if (parser.isSet(option))
                return usageError(QString("--renew takes no --%1").arg(option.names().constLast()));
        }
        if (!parser.positionalArguments().isEmpty())
            return usageError("--renew takes no RELEASE_ROOT");
        return runRenewal(parser.value(renew), parser.value(signingKey), parser.value(expiresIn));
    }
    // The parser has no notion of a required option, so presence is tested by hand. An empty value
    // still counts as set and is passed on to Publisher.
    for (const QCommandLineOption &option : { baseUrl, version }) {
        if (!parser.isSet(option))
            return usageError(QString("--%1 is required").arg(option.names().constFirst()));
    }
    if (parser.positionalArguments().size() != 1)
        return usageError("give exactly one RELEASE_ROOT");

    // Options that were not given arrive as their defaults, or as an empty string where they have
    // none, such as signingKey and previous.
    PublishRequest request;
    request.baseUrl = parser.value(baseUrl);
    request.version = parser.value(version);
    request.output = parser.value(output);
    request.root = parser.positionalArguments().constFirst();
    request.signingKey = parser.value(signingKey);
    request.expiresIn = parser.value(expiresIn);
    request.previous = parser.value(previous);
    request.allVersions = parser.isSet(allVersions);
    request.dryRun = parser.isSet(dryRun);
    request.publishAnyway = parser.isSet(publishAnyway);
    Publisher publisher(request);
    const bool published = publisher.publish();
    // Warnings are printed before the result is looked at, so that they are seen even when
    // publishing fails, and on stderr, so that stdout holds the summary alone.
    for (const QString &warning : publisher.warnings())
        std::fprintf(stderr, "talvix-publish: warning: %s\n", qPrintable(warning));
    if (!published)
        return fail(publisher.error(), 1);
    print(publisher.summary());
    return 0;
}
