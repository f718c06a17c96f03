// The base of every tab page: a child dialog that never closes itself. Enter and Escape become
// the OK and Cancel commands, which travel on to the tab control and from there to the window;
// Enter typed into an edit field stays with the page instead.
#pragma once

#include <QDialog>

class QLineEdit;

namespace qv {

class CTCPSessionMgr;

class CTabPageEx : public QDialog {
    Q_OBJECT
public:
    explicit CTabPageEx(QWidget* parent);

    // Takes the values of the page's edits into its fields; false, after showing the check's
    // message and focusing the field, when one fails. Pages without checks always succeed.
    virtual bool CollectFields() { return true; }
    // The page has just been shown / is about to be hidden.
    virtual void OnActivatePage() {}
    virtual void OnDeactivatePage() {}
    // The window's supervision tick: a page that shows figures reads them again. It reads
    // counters only and never waits on a source or a client.
    virtual void RefreshStatus() {}
    // The service of the window that shows the page, which outlives it. A source page starts and
    // stops its source through it and reads the source's status from it; until it is given one,
    // the page's commands do nothing. Pages that need no service ignore it.
    virtual void AttachService(CTCPSessionMgr&) {}

    // Enter in one of the page's edits: the operator has finished that field, not the program. A
    // page applies the field as its own button for it would; the default does nothing.
    virtual void OnEnterInField(QLineEdit*) {}

    // A page may add its own handling; it then calls these to pass the command on.
    virtual void OnOK();
    virtual void OnCancel();

    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }
    void done(int) override {}

signals:
    void okCommand();
    void cancelCommand();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace qv
