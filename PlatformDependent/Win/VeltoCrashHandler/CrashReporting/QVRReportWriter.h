#pragma once

#include "Core/EngineString.h"
#include "Core/Win32Utility.h"
#include "CrashReporting/CrashStage.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRCrashDetails.h"

#include <cstdint>

// Keeps the QVR crash file of an editor crash open for the whole crash and rewrites it whole
// after every stage and every new error, flushed to disk each time, so the file always shows the
// last completed step. The file is the editor's metrics header line, "\n", and its crash event
// with msg.eventData.value replaced by the crash-metrics record (hashed) as a JSON string.
//
// Until CreateAndPrepareCrashFile succeeds the writer is disabled: stages are still timed into
// the record and logged, but no file is written (the player). Used by the crash-processing thread
// only; the file is held without sharing until destruction. No failure here fails the crash: each
// is logged and processing goes on.
class QVRReportWriter
{
public:
    using CounterFunction = int64_t (*)();

    // settings: not owned, outlives the writer. The counter reads the performance counter;
    // tests give their own clock.
    explicit QVRReportWriter(const CrashHandlerSettings* settings, CounterFunction counter = nullptr,
                             int64_t frequency = 0);
    ~QVRReportWriter();
    QVRReportWriter(const QVRReportWriter&) = delete;
    QVRReportWriter& operator=(const QVRReportWriter&) = delete;

    // Opens the QVR crash file named by the settings from their crash event string and writes its
    // first version. The caller holds the settings' lock: the path and the event are copied here,
    // and every later message names the copied path.
    bool CreateAndPrepareCrashFile();
    // Times the stage into the record (debug_hint, stage_timings, total_processing_time_ms),
    // updates the file and logs the timing line.
    void RecordStage(QVRCrashDetails& details, CrashStage stage);
    // Writes the hashed record into the event and rewrites the file; nothing while disabled.
    void UpdateReport(QVRCrashDetails& details);
    // The plain record as compact JSON at path, for the bug report; false while disabled or when
    // the file cannot be written.
    bool WriteDetailsFile(QVRCrashDetails& details, const EngineWideString& path);
    // The whole file again from the header line and the event; nothing while disabled.
    void Rewrite();

    bool IsEnabled() const { return m_Enabled; }
    // The open file, for readers in this process (the file allows no other opener).
    void* GetFile() const { return m_File.Get(); }

private:
    bool Fail(const char* message);

    const CrashHandlerSettings* m_Settings; // not owned
    EngineString m_Path{kMemString};        // the QVR crash file, copied from the settings
    JSONDocument m_Event;
    EngineString m_HeaderLine{kMemString};
    ScopedHandle m_File;
    bool m_Enabled = false;
    CounterFunction m_Counter;
    int64_t m_Frequency;
    int64_t m_Start;
    int64_t m_Last;
};

// msg.eventData of a QVR crash event when its key is "CrashDetails" and it holds a value, else
// null. The crash file's event and a pending QVR file's event have this shape.
JSONValue* FindCrashDetailsEventData(JSONValue& event);
