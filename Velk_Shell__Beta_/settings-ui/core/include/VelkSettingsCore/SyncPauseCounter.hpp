#pragma once
// Profile sync stays paused while any profile editor is on screen. The sync switch is one Boolean, so
// the editors count themselves here: the first to appear pauses, the last to go resumes. Main thread.

#include <Foundation/Observable.hpp>

#include <cstddef>

namespace velk::settings
{

class SyncPauseCounter
{
  public:
    // `paused` is the sync controller's switch (VelkSync::paused); it must outlive the counter.
    explicit SyncPauseCounter(foundation::Observable<bool>& paused) : paused_(paused) {}

    // The counter over VelkSync::shared().paused.
    static SyncPauseCounter& shared();

    void editorDidAppear();
    void editorWillDisappear();
    [[nodiscard]] std::size_t openEditors() const { return openEditors_; }

  private:
    foundation::Observable<bool>& paused_;
    std::size_t openEditors_ = 0;
};

} // namespace velk::settings
