// Opening a large multipage document without waiting for it: the first page is listed at once and every
// other page with its size (read from its directory), so the thumbnails can be laid out; the records of
// the pages are read and checked on a worker thread and the pages put into their places by the owner's
// thread as they come, as references to the file (decoded when they are looked at). A page the user deleted meanwhile is dropped when it arrives; one moved is found where it is.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imagecore/bitmap.h"
#include "codecs/tiff/tiff_tags.h"
#include "imagecore/params.h"
#include "imageio/page_source.h"
#include "imageio/page_store.h"

namespace vellumor {

class TImageMIO;

class TIEProgressiveLoad {
public:
    // Reads the first page of the TIFF document into the attached page list (at the insertion point)
    // and starts decoding the others, which wait for Deliver. Throws EFOpenError when the file cannot be
    // opened.
    TIEProgressiveLoad(TImageMIO& mio, const std::string& fileName);
    ~TIEProgressiveLoad();
    TIEProgressiveLoad(const TIEProgressiveLoad&) = delete;
    TIEProgressiveLoad& operator=(const TIEProgressiveLoad&) = delete;

    // On the owner's thread: puts the decoded pages into the list; returns how many were added.
    // The last page (or a failed read) ends the load: the list is refreshed and the component's
    // DoFinishWork runs.
    int Deliver();
    // Blocks until every page is in the list.
    void WaitAll();
    // Stops decoding; pages already in the list stay, the places of those still to come are removed.
    void Cancel();
    bool Finished() const { return finished_; }
    int PageCount() const { return pageCount_; }
    int PagesInList() const { return delivered_; }

private:
    struct Decoded {
        int index = 0;
        TIOParamsVals params;
        TIEPixelFormat format = ienull;
        bool failed = false;
        bool overLimit = false; // failed because the load's memory limit was reached
        std::string reason;     // why the page could not be read, when the reader says
    };
    void Work();
    void StopWorker();
    void Finish();
    // Removes the places of pages from `from` on that did not arrive.
    void RemovePending(int from);

    TImageMIO& mio_;
    std::string fileName_;
    std::shared_ptr<TIESourceHandle> file_;          // the file as it was when the load began, held open
    std::shared_ptr<TTIFFChainIndex> chain_;          // the document's directories, found once
    std::vector<uint64_t> places_;                 // image stamp of the place of page k (0: none)
    int firstPos_ = 0;
    int pageCount_ = 0;
    int delivered_ = 0;
    bool nativePixelFormat_ = false;
    int64_t memoryLimit_ = 0; // 0: none
    int64_t memoryUsed_ = 0; // what the pages listed so far take decoded (the worker's count once it runs)
    bool finished_ = false;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Decoded> queue_;
    bool workerDone_ = false;
    bool cancel_ = false;
    std::thread worker_;
};

} // namespace vellumor
