// The schedule of a run: the units offered, handed out and recorded.
#include "distribute/schedule.h"

#include <algorithm>
#include <vector>

#include "distribute/job.h"

// Joins the journal, the job's units and the passes for one run. On a resumed journal
// trustCheckedUnits has to come before offer, which reads the done marks as they then stand.
// handOut gives the passes their sources of units, and recordEveryUnit settles what is still under
// way before finish removes the journal.
RunSchedule::RunSchedule(std::shared_ptr<Journal> journal, bool resume, const std::string folders[passCount])
    : journalOfRun(std::move(journal)), resumable(resume)
{
    for (int pass = 0; pass < passCount; ++pass)
        syncFolders[pass] = folders[pass];
}

// The callback in durable holds a bare Journal pointer, so durable goes while journalOfRun still
// stands.
RunSchedule::~RunSchedule() { durable.reset(); }

long long RunSchedule::trustCheckedUnits(bool onePass)
{
    if (!journalOfRun || !journalOfRun->resumed())
        return 0;
    Journal& journal = *journalOfRun;
    if (onePass)
        return journal.checkDoneUnits(streamPass);
    long long redone = journal.checkDoneUnits(crossSlicePass);
    const std::vector<char>& crossSlice = journal.done(crossSlicePass);
    // Counted after the check, so a unit it turned down is missing here: of 12 cross-slice units,
    // 12 marks skip the in-slice check, 11 do not.
    if (std::count(crossSlice.begin(), crossSlice.end(), 1) == static_cast<long long>(crossSlice.size()))
        journal.takeEveryUnitAsDone(inSlicePass);
    else
        redone += journal.checkDoneUnits(inSlicePass);
    return redone;
}

void RunSchedule::offer(const long long counts[passCount])
{
    static const std::vector<char> noneDone;
    for (int pass = 0; pass < passCount; ++pass)
        offerJobUnits(pass, counts[pass], journalOfRun ? journalOfRun->done(pass) : noneDone);
    if (journalOfRun) {
        // The handler shares ownership, so the journal lives as long as the handler does, even
        // past this object.
        const std::shared_ptr<Journal> journal = journalOfRun;
        onJobUnitDone([journal](int pass, long long unit) { journal->recordLater(pass, unit); });
    }
}

void RunSchedule::handOut(PassSettings& passes)
{
    // Made now, when every folder of the tiles is there.
    if (resumable && !durable) {
        if (journalOfRun) {
            Journal* const kept = journalOfRun.get();
            durable = std::make_unique<DurableUnits>(syncFolders,
                                                     [kept](int pass, long long unit) { kept->record(pass, unit); });
        } else {
            durable = std::make_unique<DurableUnits>(syncFolders, reportJobUnitDone);
        }
    }
    if (!jobIsDistributed() && !durable)
        return;
    DurableUnits* const units = durable.get();
    // The passes get a bare pointer, so they must not report a unit once this RunSchedule is gone.
    const auto unitsOf = [units](int pass) {
        if (!units)
            return jobPassUnits(pass, nullptr);
        return jobPassUnits(pass, [units, pass](long long unit) { units->written(pass, unit); });
    };
    passes.inSliceUnits = unitsOf(inSlicePass);
    passes.crossSliceUnits = unitsOf(crossSlicePass);
    passes.streamUnits = unitsOf(streamPass);
}

void RunSchedule::recordEveryUnit(bool onePass)
{
    // Own units first: a wait begun before this could be for units that durable still holds.
    if (durable)
        durable->finish();
    if (journalOfRun)
        for (const int pass : onePass ? std::vector<int>{streamPass} : std::vector<int>{inSlicePass, crossSlicePass})
            journalOfRun->waitForEveryUnit(pass);
}

void RunSchedule::finish()
{
    if (journalOfRun)
        journalOfRun->remove();
}
