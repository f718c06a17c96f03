// The tab control and its page hand-over.
#include "ui/TabCtrlEx.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <algorithm>

#include "ui/TabPageEx.h"
#include "ui/UiLook.h"

namespace qv {
namespace {

constexpr int kMargin = 4;

}  // namespace

CTabCtrlEx::CTabCtrlEx(QWidget* parent) : QWidget(parent), m_pBar(new QTabBar(this))
{
    m_pBar->setDrawBase(false);
    m_pBar->setExpanding(false);
    m_pBar->setFont(SharedFont());
    setFocusPolicy(Qt::TabFocus);
    m_pBar->installEventFilter(this);
    connect(m_pBar, &QTabBar::currentChanged, this, &CTabCtrlEx::OnCurrentChanged);
    connect(qApp, &QApplication::focusChanged, this, &CTabCtrlEx::OnFocusChanged);
}

CTabCtrlEx::~CTabCtrlEx()
{
    for (std::size_t i = m_tabs.size(); i-- > 0;) {
        CTabPageEx* page = m_tabs[i].page;
        if (page == nullptr)
            continue;
        if (m_tabs[i].deleteOnDestroy) {
            delete page;
        } else {
            page->hide();
            page->setParent(nullptr);
        }
    }
    m_tabs.clear();
}

int CTabCtrlEx::AddPage(const QString& text, uint32_t itemData, CTabPageEx* page, bool deleteOnDestroy)
{
    if (page == nullptr)
        return -1;
    const int index = static_cast<int>(m_tabs.size());
    Tab tab;
    tab.page = page;
    tab.deleteOnDestroy = deleteOnDestroy;
    tab.itemData = itemData;
    m_tabs.push_back(tab);
    page->setParent(this, Qt::Widget);
    page->hide();
    connect(page, &CTabPageEx::okCommand, this, &CTabCtrlEx::okCommand);
    connect(page, &CTabPageEx::cancelCommand, this, &CTabCtrlEx::cancelCommand);
    // The page's first control takes the focus the first time the page is shown.
    QWidget* first = page->nextInFocusChain();
    while (first != nullptr && first != page && !(page->isAncestorOf(first) && first->focusPolicy() != Qt::NoFocus))
        first = first->nextInFocusChain();
    m_tabs.back().focus = (first != nullptr && first != page) ? first : nullptr;
    // Added last: the bar announces the first tab as current at once.
    m_pBar->addTab(text);
    if (width() > 0 && height() > 0)
        PositionPage(index, width(), height());
    // The window's layout asks again for the room the pages need.
    updateGeometry();
    return index;
}

void CTabCtrlEx::PositionPage(int index, int width, int height)
{
    if (index < 0 || index >= GetItemCount() || m_tabs[static_cast<std::size_t>(index)].page == nullptr)
        return;
    const int barHeight = m_pBar->sizeHint().height();
    m_tabs[static_cast<std::size_t>(index)].page->setGeometry(kMargin, barHeight + kMargin, width - 2 * kMargin,
                                                              height - barHeight - 2 * kMargin);
}

int CTabCtrlEx::GetItemCount() const
{
    return static_cast<int>(m_tabs.size());
}

bool CTabCtrlEx::SetCurSel(int index)
{
    if (index < 0 || index >= GetItemCount())
        return false;
    if (index != m_nCurrent && !MayLeaveCurrent())
        return false;
    m_pBar->setCurrentIndex(index);
    return m_nCurrent == index;
}

CTabPageEx* CTabCtrlEx::GetPage(int index) const
{
    if (index < 0 || index >= GetItemCount())
        return nullptr;
    return m_tabs[static_cast<std::size_t>(index)].page;
}

QString CTabCtrlEx::GetItemText(int index) const
{
    return m_pBar->tabText(index);
}

uint32_t CTabCtrlEx::GetItemData(int index) const
{
    if (index < 0 || index >= GetItemCount())
        return 0;
    return m_tabs[static_cast<std::size_t>(index)].itemData;
}

bool CTabCtrlEx::MayLeaveCurrent()
{
    if (m_nCurrent < 0 || m_nCurrent >= GetItemCount())
        return true;
    CTabPageEx* page = m_tabs[static_cast<std::size_t>(m_nCurrent)].page;
    return page == nullptr || page->CollectFields();
}

bool CTabCtrlEx::eventFilter(QObject* watched, QEvent* event)
{
    // Asked before the bar moves: checked after, the strip would show the refused tab for as
    // long as the check's message box is up, and a press whose release went to that box would
    // stay pressed.
    if (watched == m_pBar) {
        bool changes = false;
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* press = static_cast<QMouseEvent*>(event);
            const int index = m_pBar->tabAt(press->position().toPoint());
            changes = press->button() == Qt::LeftButton && index >= 0 && index != m_nCurrent;
        } else if (event->type() == QEvent::Wheel) {
            changes = true;
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            changes = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down ||
                      key == Qt::Key_Home || key == Qt::Key_End;
        }
        if (changes && !MayLeaveCurrent())
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CTabCtrlEx::OnCurrentChanged(int index)
{
    if (m_bReverting)
        return;
    if (m_nCurrent >= 0 && m_nCurrent < GetItemCount() && m_nCurrent != index) {
        Tab& leaving = m_tabs[static_cast<std::size_t>(m_nCurrent)];
        if (leaving.page != nullptr) {
            if (!leaving.page->CollectFields()) {
                // The check has spoken; the operator stays on the page to mend the field, and the
                // strip shows that page again.
                m_bReverting = true;
                m_pBar->setCurrentIndex(m_nCurrent);
                m_bReverting = false;
                m_pBar->update();
                return;
            }
            leaving.page->OnDeactivatePage();
            QWidget* focus = QApplication::focusWidget();
            if (focus != nullptr && leaving.page->isAncestorOf(focus))
                leaving.focus = focus;
            leaving.page->hide();
        }
    }
    ShowTab(index);
}

QSize CTabCtrlEx::minimumSizeHint() const
{
    QSize pages(0, 0);
    for (const Tab& tab : m_tabs) {
        if (tab.page != nullptr)
            pages = pages.expandedTo(tab.page->minimumSizeHint());
    }
    // A page with wrapped text (the service page's TLS line) needs more lines the narrower it is,
    // and its hint counts the lines at a width of its own choosing: at the narrowest width it can
    // be given, all of its text fits.
    for (const Tab& tab : m_tabs) {
        if (tab.page != nullptr && tab.page->hasHeightForWidth())
            pages.setHeight(std::max(pages.height(), tab.page->heightForWidth(pages.width())));
    }
    const QSize bar = m_pBar->minimumSizeHint();
    return QSize(std::max(pages.width() + 2 * kMargin, bar.width()),
                 m_pBar->sizeHint().height() + pages.height() + 2 * kMargin);
}

void CTabCtrlEx::ShowTab(int index)
{
    m_nCurrent = index;
    if (index < 0 || index >= GetItemCount())
        return;
    Tab& tab = m_tabs[static_cast<std::size_t>(index)];
    if (tab.page == nullptr)
        return;
    PositionPage(index, width(), height());
    tab.page->show();
    if (tab.focus != nullptr)
        tab.focus->setFocus(Qt::OtherFocusReason);
    tab.page->OnActivatePage();
}

void CTabCtrlEx::OnFocusChanged(QWidget*, QWidget* now)
{
    if (now == nullptr || m_nCurrent < 0 || m_nCurrent >= GetItemCount())
        return;
    Tab& tab = m_tabs[static_cast<std::size_t>(m_nCurrent)];
    if (tab.page != nullptr && tab.page->isAncestorOf(now))
        tab.focus = now;
}

void CTabCtrlEx::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // The strip itself never keeps the focus: it goes on to the page's remembered control.
    if (m_nCurrent >= 0 && m_nCurrent < GetItemCount() && m_tabs[static_cast<std::size_t>(m_nCurrent)].focus)
        m_tabs[static_cast<std::size_t>(m_nCurrent)].focus->setFocus(Qt::OtherFocusReason);
}

void CTabCtrlEx::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_pBar->setGeometry(0, 0, width(), m_pBar->sizeHint().height());
    PositionPage(m_nCurrent, width(), height());
}

void CTabCtrlEx::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    const int barHeight = m_pBar->sizeHint().height();
    frame.rect = QRect(0, barHeight - 1, width(), height() - barHeight + 1);
    frame.tabBarSize = m_pBar->sizeHint();
    frame.shape = QTabBar::RoundedNorth;
    frame.lineWidth = 1;
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

}  // namespace qv
