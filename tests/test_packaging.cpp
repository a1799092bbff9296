// The Debian packages as a user gets them: built with cpack from this build folder, unpacked with
// dpkg-deb into a temporary root, their files checked, and the unpacked qdx run against the unpacked
// libraries. Skipped where dpkg-deb is missing.
#include <QByteArrayList>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {
// Outcome of one child process: code stays -1 when the process could not start, did not finish in
// time or did not exit normally.
struct Result
{
    int code = -1;
    QString out;
    QString err;
};

// Runs a program to completion and collects its exit code and both output streams as UTF-8. An
// empty environment keeps the one inherited from the test, and the default timeout of 240000 ms
// (four minutes) leaves room for a full cpack run.
Result runProcess(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {},
                  int timeoutMs = 240000)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start();
    // A program that cannot be found or started within ten seconds is reported through err, so
    // callers can print it in their failure message.
    if (!process.waitForStarted(10000))
        return {-1, {}, QStringLiteral("cannot start ") + program};
    // Closing standard input at once gives any child that reads it an immediate end of file
    // instead of a wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        // A process that runs past the timeout is killed and then waited for again, so it is not
        // left behind when the test continues.
        process.kill();
        process.waitForFinished();
        return {-1, {}, program + QStringLiteral(" did not finish")};
    }
    // A crash counts as -1 rather than as the exit code Qt reports for it, so it can never pass
    // for success.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// Paths are relative to the unpacked root and have no leading slash, so root() can join them.
const QString LibDir = QStringLiteral("usr/" KELVO_INSTALL_LIBDIR);
const QString Version = QStringLiteral(KELVO_VERSION);
// The major version is everything before the first dot: a version such as 1.4.2 gives 1, the
// number that ends the soname and the runtime package name.
const QString Major = Version.section(QLatin1Char('.'), 0, 0);
} // namespace

class TestPackaging final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before every other slot and does all the building and unpacking; a QSKIP here skips
    // every test in the class, so the later slots can rely on m_debs and m_files being filled.
    void initTestCase();
    void packagesAndTheirFields();
    void fileList();
    void librariesAndTheirLinks();
    void installedProgramsCarryNoRpath();
    void desktopEntriesValidate();
    void unpackedQdxSendsAgainstItsOwnLibraries();
    void packageConfigFindsTheLibrary();

private:
    // Turns a path relative to the unpacked root, such as usr/bin/qdx, into an absolute path
    // inside the temporary directory.
    QString root(const QString &relative) const { return m_root.filePath(relative); }
    // Builds the environment in which unpacked programs load the unpacked libraries rather than
    // installed copies.
    QProcessEnvironment withUnpackedLibraries() const;

    // Holds the built packages, the unpacked root and the consumer project with its build folder,
    // and is removed with the test object.
    QTemporaryDir m_work;
    QDir m_root;
    // Keyed by the Package field read from each .deb's control data, not by its file name.
    QHash<QString, QString> m_debs; // package name -> .deb file
    // Sorted, so the failure message that lists it reads in path order.
    QStringList m_files;            // every file and link in the unpacked root, relative
};

void TestPackaging::initTestCase()
{
    const QString dpkgDeb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    // Skipping comes before anything is built, so machines without dpkg-deb do no cpack work at
    // all.
    if (dpkgDeb.isEmpty())
        QSKIP("dpkg-deb not found: the Debian packages are neither built nor checked on this machine");
    // Every expected path in this test starts with usr/, so a build with another prefix could not
    // match it.
    if (QStringLiteral(KELVO_INSTALL_PREFIX) != QLatin1String("/usr"))
        QSKIP("This build folder installs to " KELVO_INSTALL_PREFIX "; Debian packages are built from one "
              "configured with -DCMAKE_INSTALL_PREFIX=/usr (the default, and what scripts/package.sh uses)");
    QVERIFY(m_work.isValid());

    const QString out = m_work.filePath(QStringLiteral("packages"));
    // -B sends the packages into the temporary directory, so the build folder gains no .deb files.
    const Result cpack = runProcess(
        QStringLiteral(KELVO_CPACK_COMMAND),
        {QStringLiteral("--config"), QStringLiteral(KELVO_BINARY_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), out});
    QVERIFY2(cpack.code == 0, qPrintable(cpack.out + cpack.err));

    m_root.setPath(m_work.filePath(QStringLiteral("root")));
    QVERIFY(QDir().mkpath(m_root.path()));
    const QStringList debs = QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files);
    // Every package is extracted into the same root, so the files end up side by side as they
    // would be after installing them all together.
    for (const QString &deb : debs) {
        const QString path = QDir(out).filePath(deb);
        const Result name = runProcess(dpkgDeb, {QStringLiteral("-f"), path, QStringLiteral("Package")});
        QCOMPARE(name.code, 0);
        m_debs.insert(name.out.trimmed(), path);
        const Result unpacked = runProcess(dpkgDeb, {QStringLiteral("-x"), path, m_root.path()});
        QVERIFY2(unpacked.code == 0, qPrintable(unpacked.err));
    }
    // Files and Hidden take in plain files and dot files; the list holds no directory entries,
    // only what the packages put inside them.
    QDirIterator it(m_root.path(), QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        m_files.append(m_root.relativeFilePath(it.next()));
    m_files.sort();
}

QProcessEnvironment TestPackaging::withUnpackedLibraries() const
{
    // Starts from the test's own environment and overwrites LD_LIBRARY_PATH rather than adding to
    // it, so no other library directory is searched first.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), root(LibDir));
    // The offscreen platform lets Qt programs start where there is no display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

void TestPackaging::packagesAndTheirFields()
{
    // The runtime package name carries the major version, as Debian library packages do: with
    // major 1 it is libgateway1. The qdxd package is expected only in builds that define
    // KELVO_HAVE_QDXD.
    QStringList expected{QStringLiteral("libgateway") + Major, QStringLiteral("libgateway-dev"),
                         QStringLiteral("kelvo")};
#ifdef KELVO_HAVE_QDXD
    expected.append(QStringLiteral("qdxd"));
#endif
    // Both lists are sorted before the comparison because QHash gives its keys in no fixed order.
    QStringList names = m_debs.keys();
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);

    // Reads one control field of a package through dpkg-deb -f; an unknown package or failed run
    // gives an empty string, which then fails the contains checks.
    const auto field = [this](const QString &package, const char *name) {
        return runProcess(QStringLiteral("dpkg-deb"),
                          {QStringLiteral("-f"), m_debs.value(package), QLatin1String(name)})
            .out.trimmed();
    };
    const QString runtime = QStringLiteral("libgateway") + Major;
    // Dependencies found by dpkg-shlibdeps (Qt) and on the suite's own library package.
    QVERIFY2(field(runtime, "Depends").contains(QLatin1String("libqt6core6")), qPrintable(field(runtime, "Depends")));
    // Pins kelvo to the runtime library of exactly this version, written as "libgatewayN (=
    // VERSION)".
    QVERIFY2(field(QStringLiteral("kelvo"), "Depends")
                 .contains(runtime + QStringLiteral(" (= ") + Version + QLatin1Char(')')),
             qPrintable(field(QStringLiteral("kelvo"), "Depends")));
    QVERIFY(field(QStringLiteral("kelvo"), "Depends").contains(QLatin1String("libqt6widgets6")));
    QVERIFY(field(QStringLiteral("libgateway-dev"), "Depends").contains(runtime));
    // Each package must carry the build's version, so a mixed set of packages cannot pass.
    for (const QString &package : m_debs.keys())
        QCOMPARE(field(package, "Version"), Version);
#ifdef KELVO_HAVE_QDXD
    QVERIFY(field(QStringLiteral("qdxd"), "Depends").contains(QLatin1String("adduser")));
#endif
}

void TestPackaging::fileList()
{
    QStringList expected{QStringLiteral("usr/bin/Kelvo"),
                         QStringLiteral("usr/bin/kelvo-example"),
                         QStringLiteral("usr/bin/kelvo-waitdemo"),
                         QStringLiteral("usr/bin/kelvo-logonsim"),
                         QStringLiteral("usr/bin/qdx"),
                         LibDir + QStringLiteral("/libgateway.so.") + Version,
                         LibDir + QStringLiteral("/libgateway.so.") + Major,
                         LibDir + QStringLiteral("/libgateway.so"),
                         LibDir + QStringLiteral("/libQDXCL.so.") + Version,
                         LibDir + QStringLiteral("/libQDXCL.so.") + Major,
                         LibDir + QStringLiteral("/libQDXCL.so"),
                         QStringLiteral("usr/include/qdxgateway/gateway/client/gateway_client.h"),
                         QStringLiteral("usr/include/qdxgateway/gateway/client/gateway_factory.h"),
                         QStringLiteral("usr/include/qdxgateway/gateway/core/gateway_error.h"),
                         QStringLiteral("usr/include/qdxgateway/gateway/client/reply_block.h"),
                         QStringLiteral("usr/include/qdxgateway/gateway/server/backend_server.h"),
                         LibDir + QStringLiteral("/cmake/QdxGateway/QdxGatewayConfig.cmake"),
                         LibDir + QStringLiteral("/cmake/QdxGateway/QdxGatewayConfigVersion.cmake"),
                         QStringLiteral("usr/share/applications/kelvo.desktop"),
                         QStringLiteral("usr/share/applications/kelvo-example.desktop"),
                         QStringLiteral("usr/share/applications/kelvo-waitdemo.desktop"),
                         QStringLiteral("usr/share/applications/kelvo-logonsim.desktop"),
                         QStringLiteral("usr/share/man/man1/qdx.1.gz")};
    // Each of the four desktop programs has its own section 1 man page next to qdx.1.gz.
    for (const char *program : {"Kelvo", "kelvo-example", "kelvo-waitdemo", "kelvo-logonsim"})
        expected.append(QStringLiteral("usr/share/man/man1/%1.1.gz").arg(QLatin1String(program)));
    // Eight icon sizes, each under the hicolor theme's NxN/apps folder and named kelvo.png, the
    // name the desktop entries use.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        expected.append(QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/kelvo.png").arg(size));
    for (const QString &package : m_debs.keys()) {
        expected.append(QStringLiteral("usr/share/doc/%1/copyright").arg(package));
        expected.append(QStringLiteral("usr/share/doc/%1/changelog.gz").arg(package));
    }
#ifdef KELVO_HAVE_QDXD
    expected.append({QStringLiteral("usr/sbin/qdxd"), QStringLiteral("lib/systemd/system/qdxd.service"),
                     QStringLiteral("etc/qdxd/qdxd.conf"), QStringLiteral("usr/share/man/man8/qdxd.8.gz"),
                     QStringLiteral("usr/share/doc/qdxd/examples/nats-cluster.conf"),
                     QStringLiteral("usr/share/doc/qdxd/examples/qdx-authorization.conf")});
#endif
    // On failure the message lists every unpacked file, so a renamed or misplaced file shows up at
    // once.
    for (const QString &file : expected)
        QVERIFY2(m_files.contains(file), qPrintable(file + QStringLiteral(" is missing; the packages hold:\n")
                                                    + m_files.join(QLatin1Char('\n'))));

    // Nothing else lands in the program folders, and nothing outside the Debian places.
    const QStringList programs = m_files.filter(QRegularExpression(QStringLiteral("^usr/s?bin/")));
    // Matching the counts means no program lands in usr/bin or usr/sbin beyond those expected,
    // since each expected one was found above.
    QCOMPARE(programs.size(), int(expected.filter(QRegularExpression(QStringLiteral("^usr/s?bin/"))).size()));
    // Only three top-level places are allowed: usr/, the qdxd configuration folder and the systemd
    // unit folder.
    for (const QString &file : m_files)
        QVERIFY2(file.startsWith(QLatin1String("usr/")) || file.startsWith(QLatin1String("etc/qdxd/"))
                     || file.startsWith(QLatin1String("lib/systemd/system/")),
                 qPrintable(file));
    // filter with a plain string matches anywhere in the path, so these three checks reject the
    // string in any folder or file name.
    QVERIFY(m_files.filter(QLatin1String("usr/local")).isEmpty());
    QVERIFY(m_files.filter(QLatin1String("test_")).isEmpty());
    QVERIFY(m_files.filter(QLatin1String("bench_")).isEmpty());
    // The build folder keeps the short names the installed programs were renamed from.
    for (const char *built : {"Example", "Waitdemo", "Logonsim"})
        QVERIFY2(QFileInfo::exists(QStringLiteral(KELVO_BINARY_DIR "/bin/") + QLatin1String(built)), built);
}

// For each shared library, checks the link chain .so -> .so.MAJOR -> .so.VERSION and the soname
// written into the library itself.
void TestPackaging::librariesAndTheirLinks()
{
    for (const QString &library : {QStringLiteral("libgateway"), QStringLiteral("libQDXCL")}) {
        const QFileInfo soname(root(LibDir + QLatin1Char('/') + library + QStringLiteral(".so.") + Major));
        QVERIFY2(soname.isSymLink(), qPrintable(soname.filePath()));
        // symLinkTarget gives an absolute path, so the target is compared with the full path
        // inside the unpacked root.
        QCOMPARE(soname.symLinkTarget(), root(LibDir + QLatin1Char('/') + library + QStringLiteral(".so.") + Version));
        // The plain name, for the linker (and for Logonsim, which opens libQDXCL.so by it).
        const QFileInfo plain(root(LibDir + QLatin1Char('/') + library + QStringLiteral(".so")));
        QVERIFY(plain.isSymLink());
        // The plain name must point at the soname link; only the file names are compared, so a
        // relative link passes.
        QCOMPARE(QFileInfo(plain.symLinkTarget()).fileName(), soname.fileName());
        const Result dynamic = runProcess(QStringLiteral("readelf"), {QStringLiteral("-d"), soname.symLinkTarget()});
        // A missing readelf skips the rest of this test function, not the whole class.
        if (dynamic.code != 0)
            QSKIP("readelf is not available");
        // The SONAME entry must be the .so.MAJOR name, which is what programs linked against the
        // library record and look for at run time.
        QVERIFY2(dynamic.out.contains(QStringLiteral("Library soname: [") + soname.fileName() + QLatin1Char(']')),
                 qPrintable(dynamic.out));
    }
}

void TestPackaging::installedProgramsCarryNoRpath()
{
    // Installed in /usr, the programs find their libraries through the system's library path.
    for (const QString &program : m_files.filter(QRegularExpression(QStringLiteral("^usr/s?bin/")))) {
        // Each file under usr/bin or usr/sbin is read with readelf -d; any RPATH or RUNPATH entry
        // in its dynamic section fails the test.
        const Result dynamic = runProcess(QStringLiteral("readelf"), {QStringLiteral("-d"), root(program)});
        if (dynamic.code != 0)
            QSKIP("readelf is not available");
        QVERIFY2(!dynamic.out.contains(QLatin1String("RPATH")) && !dynamic.out.contains(QLatin1String("RUNPATH")),
                 qPrintable(program));
    }
}

void TestPackaging::desktopEntriesValidate()
{
    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validate.isEmpty())
        QSKIP("desktop-file-validate not found");
    const QStringList entries =
        m_files.filter(QRegularExpression(QStringLiteral("^usr/share/applications/.*\\.desktop$")));
    // Exactly four entries are expected, one for each desktop program listed in fileList.
    QCOMPARE(entries.size(), 4);
    for (const QString &entry : entries) {
        const Result result = runProcess(validate, {root(entry)});
        // The validator must exit with 0 and print nothing on standard output, so a warning fails
        // the test just like an error.
        QVERIFY2(result.code == 0 && result.out.isEmpty(), qPrintable(entry + result.out + result.err));
        QFile file(root(entry));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // Takes the first run of non-blank characters after a line starting with Exec=, which is
        // the program name when no path is given.
        const QString exec = QRegularExpression(QStringLiteral("\nExec=(\\S+)")).match(text).captured(1);
        // The program must be installed in usr/bin under that name, so a launcher cannot point at
        // a program that was renamed or left out.
        QVERIFY2(m_files.contains(QStringLiteral("usr/bin/") + exec), qPrintable(exec));
        // The icon is named without a path or extension, so it resolves through the hicolor icons
        // checked in fileList.
        QVERIFY(text.contains(QLatin1String("\nIcon=kelvo\n")));
    }
}

void TestPackaging::unpackedQdxSendsAgainstItsOwnLibraries()
{
    const QProcessEnvironment environment = withUnpackedLibraries();
    const Result ldd = runProcess(QStringLiteral("ldd"), {root(QStringLiteral("usr/bin/qdx"))}, environment);
    QVERIFY2(ldd.out.contains(QStringLiteral("libgateway.so.") + Major + QStringLiteral(" => ") + root(LibDir)),
             qPrintable(ldd.out));

    // The send runs on the embedded gateway, so no network service is needed; it gets 60 seconds
    // instead of the default four minutes.
    const Result sent = runProcess(root(QStringLiteral("usr/bin/qdx")),
                                   {QStringLiteral("send"), QStringLiteral("QDX INFO")}, environment, 60000);
    QVERIFY2(sent.code == 0, qPrintable(sent.out + sent.err));
    // The pattern is anchored at the start of the output: a time stamp, then the reply block for
    // the waited send, then the reply text.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d QDXSendWait Complete \n ReplyStatus = 0\n"
                                               " ReplySubStatus = 0\n Reply = \nQDX gateway"))
                 .match(sent.out)
                 .hasMatch(),
             qPrintable(sent.out));
    const Result version = runProcess(root(QStringLiteral("usr/bin/qdx")), {QStringLiteral("--version")}, environment);
    // The version line must match the package version exactly, newline included.
    QCOMPARE(version.out, QStringLiteral("qdx ") + Version + QLatin1Char('\n'));
#ifdef KELVO_HAVE_QDXD
    const Result service =
        runProcess(root(QStringLiteral("usr/sbin/qdxd")), {QStringLiteral("--version")}, environment);
    QCOMPARE(service.code, 0);
    // Only requires the version to appear somewhere in qdxd's output, unlike the exact match for
    // qdx.
    QVERIFY2(service.out.contains(Version), qPrintable(service.out + service.err));
#endif
}

void TestPackaging::packageConfigFindsTheLibrary()
{
    // Another program builds against the unpacked development package alone: a client and a backend
    // server of the server API, and every installed header compiled on its own, so none includes a
    // header the package does not hold.
    const QString source = m_work.filePath(QStringLiteral("consumer"));
    QVERIFY(QDir().mkpath(source));
    const QString includeRoot = QStringLiteral("usr/include/qdxgateway/");
    QByteArrayList headerUnits;
    // Writes one source file per installed header, numbered from 1. For example
    // usr/include/qdxgateway/gateway/core/gateway_error.h gives a file with the line #include
    // <gateway/core/gateway_error.h>, the path a consumer writes.
    for (const QString &file : std::as_const(m_files)) {
        if (!file.startsWith(includeRoot) || !file.endsWith(QLatin1String(".h")))
            continue;
        const QByteArray unit = "header_" + QByteArray::number(headerUnits.size() + 1) + ".cpp";
        QFile header(source + QLatin1Char('/') + QString::fromLatin1(unit));
        QVERIFY(header.open(QIODevice::WriteOnly));
        header.write("#include <" + file.mid(includeRoot.size()).toUtf8() + ">\n");
        headerUnits.append(unit);
    }
    // An empty list would leave the headers library with no sources and check nothing, so at least
    // one header must exist.
    QVERIFY(!headerUnits.isEmpty());
    QFile lists(source + QStringLiteral("/CMakeLists.txt"));
    QVERIFY(lists.open(QIODevice::WriteOnly));
    // find_package asks for at least this build's version, so QdxGatewayConfigVersion.cmake takes
    // part too. The headers OBJECT library compiles every header unit with only the package's
    // usage requirements.
    lists.write("cmake_minimum_required(VERSION 3.21)\nproject(Consumer CXX)\nset(CMAKE_CXX_STANDARD 17)\n"
                "find_package(QdxGateway " KELVO_VERSION " REQUIRED)\n"
                "add_executable(consumer main.cpp)\ntarget_link_libraries(consumer PRIVATE QdxGateway::gateway)\n"
                "add_library(headers OBJECT "
                + headerUnits.join(' ')
                + ")\n"
                  "target_link_libraries(headers PRIVATE QdxGateway::gateway)\n");
    lists.close();
    QFile main(source + QStringLiteral("/main.cpp"));
    QVERIFY(main.open(QIODevice::WriteOnly));
    // The program prints the send's status and the first line of request, which the expected
    // output shows holds the reply after QDXSendWait. It returns the status as its exit code, then
    // tries to start a backend server on a gateway named EMBEDDED and prints whether that worked
    // and the error text.
    main.write(
        "#include <gateway/client/gateway_client.h>\n#include <gateway/client/gateway_factory.h>\n"
        "#include <gateway/server/backend_server.h>\n#include <QCoreApplication>\n#include <cstdio>\n"
        "int main(int argc, char **argv) {\n  QCoreApplication app(argc, argv);\n"
        "  auto client = GatewayFactory::createClient();\n  qint16 status = -1, sub = -1;\n"
        "  QString context = \"consumer\", request = \"INFO \";\n  QVariant name, optional, timeout;\n"
        "  client->QDXSendWait(status, sub, context, request, name, optional, timeout);\n"
        "  std::printf(\"%d %s\\n\", status, qPrintable(request.section('\\n', 0, 0)));\n"
        "  Backend::Server::Options options;\n  options.gateway = QStringLiteral(\"EMBEDDED\");\n"
        "  options.serverClass = QStringLiteral(\"PAYROLL\");\n  Backend::Server server(options);\n"
        "  QString error;\n"
        "  const bool started = server.start([](const Backend::Incoming &, const Backend::Responder &) {}, &error);\n"
        "  std::printf(\"server %d %s\\n\", started, qPrintable(error));\n  return status;\n}\n");
    main.close();

    const QString build = m_work.filePath(QStringLiteral("consumer-build"));
    // CMAKE_PREFIX_PATH points only at the unpacked usr folder, so the package must be found
    // there. The Ninja generator must be installed.
    const Result configure =
        runProcess(QStringLiteral(KELVO_CMAKE_COMMAND),
                   {QStringLiteral("-S"), source, QStringLiteral("-B"), build, QStringLiteral("-G"),
                    QStringLiteral("Ninja"), QStringLiteral("-DCMAKE_PREFIX_PATH=") + root(QStringLiteral("usr"))});
    QVERIFY2(configure.code == 0, qPrintable(configure.out + configure.err));
    const Result compiled = runProcess(QStringLiteral(KELVO_CMAKE_COMMAND), {QStringLiteral("--build"), build});
    QVERIFY2(compiled.code == 0, qPrintable(compiled.out + compiled.err));
    // Runs with the unpacked libraries, so the program links and loads against the package
    // contents alone.
    const Result ran = runProcess(build + QStringLiteral("/consumer"), {}, withUnpackedLibraries());
    QCOMPARE(ran.code, 0);
    // The exit code and the leading 0 both come from the send's status; QDX gateway is the first
    // line of the reply.
    QVERIFY2(ran.out.startsWith(QLatin1String("0 QDX gateway")), qPrintable(ran.out));
    // The server API refuses a name that is no network gateway before it connects anywhere.
    QVERIFY2(ran.out.contains(QLatin1String("\nserver 0 \"EMBEDDED\" is not a network gateway")), qPrintable(ran.out));
}

// Uses a Qt core application with no GUI, since this test only runs other processes and reads
// files.
QTEST_GUILESS_MAIN(TestPackaging)

#include "test_packaging.moc"
