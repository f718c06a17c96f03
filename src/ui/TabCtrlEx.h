// A tab strip that hosts one page per tab inside its own area, refuses to leave a page whose
// fields fail their checks, and gives each page back the control that had the focus.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <vector>

class QTabBar;

namespace qv {

class CTabPageEx;

class CTabCtrlEx : public QWidget {
    Q_OBJECT
public:
    explicit CTabCtrlEx(QWidget* parent = nullptr);
    // Deletes the pages it was asked to delete; every other page is only taken out of the
    // control, since its owner deletes it later.
    ~CTabCtrlEx() override;

    // The new tab's position, or -1 (no page). The control becomes the page's parent; the first
    // page added is shown at once.
    int AddPage(const QString& text, uint32_t itemData, CTabPageEx* page, bool deleteOnDestroy = false);
    // Places a tab's page for a control of the given size: 4 pixels inside, below the tab row.
    void PositionPage(int index, int width, int height);

    int GetItemCount() const;
    int GetCurSel() const { return m_nCurrent; }
    // Selects a tab as the operator's click would: refused (false) when the shown page's fields
    // fail their checks.
    bool SetCurSel(int index);
    CTabPageEx* GetPage(int index) const;
    QString GetItemText(int index) const;
    uint32_t GetItemData(int index) const;
    QTabBar* TabBar() const { return m_pBar; }

    // Room for the tab row and for the largest page at its own minimum, so that shrinking the
    // window never hides a page's controls.
    QSize minimumSizeHint() const override;

signals:
    // The OK and Cancel commands of the pages, passed on to the window.
    void okCommand();
    void cancelCommand();

protected:
    // The tab row's clicks, wheel turns and keys: one that would select another tab is first put
    // to the shown page's checks.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    struct Tab {
        QPointer<CTabPageEx> page;
        bool deleteOnDestroy = false;
        QPointer<QWidget> focus;
        uint32_t itemData = 0;
    };

    void OnCurrentChanged(int index);
    // False (the check's message shown) when the shown page's fields fail their checks.
    bool MayLeaveCurrent();
    void OnFocusChanged(QWidget* old, QWidget* now);
    void ShowTab(int index);

    QTabBar* m_pBar;
    std::vector<Tab> m_tabs;
    int m_nCurrent = -1;
    bool m_bReverting = false;
};

}  // namespace qv
