#pragma once

#include "labelpage.h"

#include <QEvent>
#include <QImage>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QObject;

// Lays labels' pages out, and paints them into images, on a thread of its
// own, so that a long text of hard scripts never holds up the interface
// thread: it keeps showing the last page that was made until the next one
// is there. One thread serves every label of the program; a label's newest
// request replaces one of its own that has not begun, and the page of a new
// text begins at least MinIntervalMs after the label's last page began (a
// steady stream of arrivals costs a page a frame, not one an arrival; a
// scroll or a resize, at a person's pace, begins at once).
//
// Only values cross between the threads: the text (implicitly shared), the
// font as its description (the thread makes its own QFont of it: Qt's font
// engines belong to the thread that made them), the size, colours and
// selection, and back the image and what the page shows.
class PageMaker
{
public:
    static constexpr int MinIntervalMs = 16;

    struct Request {
        quint64 layoutGeneration = 0; // the label's inputs to the layout, counted
        bool newText = false;         // paced, as above
        LabelPageInput input;         // its font is not used: fontDescription is
        QString fontDescription;
        LabelPageLook look;
        QColor background;
        qreal pixelRatio = 1;
    };

    struct Page {
        quint64 layoutGeneration = 0;
        LabelPageLook look;
        QColor background;
        LabelPageOutcome outcome;
        QImage image;
        QStringList lines;   // as TextPage::shownLines() has them
        double layoutMs = 0; // what laying it out took, where it was laid out anew
    };

    // The event that a client's receiver gets when a page of its is ready.
    static QEvent::Type readyEvent();

    // A label's way to the thread; its receiver gets readyEvent() after
    // each page that is made for it. No page comes once it is destroyed.
    class Client
    {
    public:
        explicit Client(QObject *receiver);
        ~Client();
        Client(const Client &) = delete;
        Client &operator=(const Client &) = delete;

        void ask(Request request);
        std::optional<Page> take(); // the newest page made, once
        // An image of a page the label no longer shows: a later page is
        // painted into it where it is of that page's size, so that a flood
        // of large pages does not map, fault in and unmap an image each.
        void giveBack(QImage image);

    private:
        struct Job;
        std::shared_ptr<PageMaker> m_maker;
        std::shared_ptr<Job> m_job;
        friend class PageMaker;
    };

    // Runs on the thread before each layout, with the text laid out: a
    // test makes layouts slow.
    static void setBeforeLayout(std::function<void(const QString &)> hook);

    PageMaker();
    ~PageMaker();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
