/*
 * Test builds read the environment first, through testSetting, and fall back to the linked
 * constants, or to 0 for the retry interval.
 */
#include "common/buildsettings.h"

#include "common/buildconfig.h"

namespace {

QString testSetting(const char *name)
{
    return buildconfig::testSettings ? qEnvironmentVariable(name) : QString();
}

} // namespace

QString BuildSettings::schemaUrl()
{
    const QString url = testSetting("TALVIX_TEST_SCHEMA_URL");
    return url.isEmpty() ? QString::fromUtf8(buildconfig::schemaUrl) : url;
}

int BuildSettings::offlineStartSeconds()
{
    // An unset or non-numeric variable leaves set false, so the build's value holds; "-5" becomes
    // 0.
    bool set = false;
    const int seconds = testSetting("TALVIX_TEST_OFFLINE_START").toInt(&set);
    return set ? qMax(0, seconds) : buildconfig::offlineStartSeconds;
}

int BuildSettings::testRetryInterval()
{
    return qMax(0, testSetting("TALVIX_TEST_RETRY_MS").toInt());
}
