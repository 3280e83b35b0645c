// The schedule of a run: which units of each pass this process does, and
// what becomes of them. On the first process it owns the journal of a
// resumable run (`--resume`) and offers every unit that the journal does not
// hold as done; on every process it takes the units from the job and, to be
// resumed, has each recorded once its tiles are on disk (DurableUnits): in
// the journal on the first process, through the first process on the
// others.
#pragma once

#include <memory>
#include <string>

#include "distribute/journal.h"
#include "smooth/passes.h"

class RunSchedule {
public:
    // `journal`: the first process's of a resumable run, else none.
    // `resume`: the units are recorded, `folders[pass]` being a folder on
    // the file system of that kind of unit's tiles.
    RunSchedule(std::shared_ptr<Journal> journal, bool resume, const std::string folders[passCount]);
    ~RunSchedule();
    RunSchedule(const RunSchedule&) = delete;
    RunSchedule& operator=(const RunSchedule&) = delete;

    // On the first process, of a resumed journal: the units whose tiles are
    // as recorded are trusted, the others done again; gives how many of the
    // journal's are done again. On the two-pass path, once every
    // cross-slice unit stands the in-slice units are not needed (their
    // scratch tiles may be gone already).
    long long trustCheckedUnits(bool onePass);
    // On the first process: offers the units of each pass, counts[pass] of
    // them, but those the journal holds as done; the others' records go to
    // the journal.
    void offer(const long long counts[passCount]);
    // The units this process does, for the passes: from the job under MPI
    // or to be resumed; else every unit in order.
    void handOut(PassSettings& passes);
    // Returns once every unit of the path is recorded, by every process's
    // part: so a run stopped after this leaves a journal that a resume
    // finishes at once.
    void recordEveryUnit(bool onePass);
    // At the end of a finished run: the journal goes.
    void finish();

    Journal* journal() const { return journalOfRun.get(); }

private:
    std::shared_ptr<Journal> journalOfRun;
    const bool resumable;
    std::string syncFolders[passCount];
    std::unique_ptr<DurableUnits> durable;
};
