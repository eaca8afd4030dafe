/*
 * Fills a metrics header from JSON text, one member at a time. On a parse error it returns before
 * touching the output, whose fields keep what they held.
 */
#include "CrashReporting/QVRMetricsHeader.h"

#include "Modules/JSONSerialize/Public/JSONRead.h"

void QVRMetricsHeader::Parse(const char* json, uint64_t length, QVRMetricsHeader& out)
{
    JSONRead reader(json, length);
    if (reader.HasParseError())
        return;
    reader.Transfer(out.appid, "appid");
    reader.Transfer(out.userid, "userid");
    reader.Transfer(out.clouduserid, "clouduserid");
    reader.Transfer(out.machineid, "machineid");
    reader.Transfer(out.deviceid, "deviceid");
    reader.Transfer(out.osplatform, "osplatform");
    reader.Transfer(out.platformid, "platformid");
    reader.Transfer(out.runmode, "runmode");
}
