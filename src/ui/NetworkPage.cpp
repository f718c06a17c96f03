// The service page.
#include "ui/NetworkPage.h"

#include <QFontMetrics>
#include <QRegularExpression>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "service/Messages.h"
#include "service/TCPSessionMgr.h"
#include "ui/ModalSeam.h"
#include "ui/SettingsWriter.h"
#include "ui/StringTable.h"
#include "ui/UiLook.h"
#include "ui_NetworkPage.h"

namespace qv {
namespace {

enum Column : int {
    kColumnState,
    kColumnIp,
    kColumnPort,
    kColumnSession,
    kColumnSince,
    kColumnBlocks,
    kColumnConnection,
    kColumnBooking,
};
// A column whose shown text does not sort as it should keeps its sort key here.
constexpr int kSortRole = Qt::UserRole + 1;

// Sorts by the sort key where the column has one, else by what it shows (numbers as numbers).
class CClientRow : public QTreeWidgetItem {
public:
    bool operator<(const QTreeWidgetItem& other) const override
    {
        const int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
        const QVariant mine = data(column, kSortRole);
        const QVariant theirs = other.data(column, kSortRole);
        if (mine.isValid() && theirs.isValid())
            return mine.toULongLong() < theirs.toULongLong();
        return QTreeWidgetItem::operator<(other);
    }
};

uint64_t AddressKey(const std::string& address)
{
    unsigned parts[4] = {};
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
        return 0;
    return (uint64_t{parts[0]} << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
}

constexpr int32_t kPortLow = 1;
constexpr int32_t kPortHigh = 65535;
constexpr int32_t kLimitLow = 1;
constexpr int32_t kLimitHigh = 1000;

// The settings file keeps one value per line and drops white space at the end of a line: such a
// password would come back shorter at the next start, and the prompt would refuse the operator
// for good.
bool IsStorable(const std::string& password)
{
    return password.find_first_of("\r\n") == std::string::npos &&
           (password.empty() || (password.back() != ' ' && password.back() != '\t'));
}

enum class Parsed { kInteger, kNotInteger };

// A 32-bit signed integer, white space around it allowed.
Parsed ParseInteger(const QString& text, qlonglong& number)
{
    static const QRegularExpression kInteger(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
    bool ok = kInteger.match(text).hasMatch();
    number = ok ? text.trimmed().toLongLong(&ok) : 0;
    return ok && number >= INT32_MIN && number <= INT32_MAX ? Parsed::kInteger : Parsed::kNotInteger;
}

// The check's message for the text, or an empty text when it is an integer within the bounds.
QString CheckInteger(const QString& text, int32_t low, int32_t high, qlonglong& number)
{
    if (ParseInteger(text, number) != Parsed::kInteger)
        return QString::fromLatin1(kTextNotAnInteger);
    if (number < low || number > high)
        return QString::fromLatin1(kTextIntegerRange).arg(low).arg(high);
    return {};
}

// The edit's value when it is an integer within the bounds; no message.
bool ReadInteger(const QLineEdit* edit, int32_t low, int32_t high, int32_t& value)
{
    qlonglong number = 0;
    if (!CheckInteger(edit->text(), low, high, number).isEmpty())
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

// How the client list names a session's connection.
// A tooltip shows a client's own text (a device name it booked, its certificate's name) as it is:
// Qt would render one that looks like HTML as HTML.
QString PlainTip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap) : text;
}

QString ConnectionText(const SessionDetail& detail)
{
    if (!detail.bTls)
        return QString::fromLatin1(kTextConnectionPlain);
    if (detail.strTlsClient.empty())
        return QString::fromLatin1(kTextConnectionTls);
    return QString::fromLatin1(kTextConnectionTlsClient).arg(ToQt(detail.strTlsClient));
}

// As the bridge's log writes it.
QString UtcText(int64_t seconds)
{
    const time_t when = static_cast<time_t>(seconds);
    tm parts{};
    char text[32] = "an unknown date";
    if (seconds != 0 && gmtime_r(&when, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return QString::fromLatin1(text);
}

// Wide enough for the longest value the field takes.
constexpr const char* kWidestPort = "65535";
constexpr const char* kWidestLimit = "1000";

}  // namespace

CNetworkPage::CNetworkPage(CTCPSessionMgr& service, QWidget* parent)
    : CTabPageEx(parent), m_service(service), m_pForm(std::make_unique<Ui::NetworkPage>()), m_target(this),
      m_nPort(service.GetPort()), m_nMaxConnection(service.m_nMaxConnection.load())
{
    m_pForm->setupUi(this);
    FitEditTo(m_pForm->portEdit, QString::fromLatin1(kWidestPort));
    FitEditTo(m_pForm->maxConnectionEdit, QString::fromLatin1(kWidestLimit));
    FitEditTo(m_pForm->passwordEdit, QString::fromLatin1(kWidestText));
    FitEditTo(m_pForm->confirmEdit, QString::fromLatin1(kWidestText));
    connect(m_pForm->portEdit, &QLineEdit::textChanged, this,
            [this] { MarkField(m_pForm->portEdit, kPortLow, kPortHigh); });
    connect(m_pForm->maxConnectionEdit, &QLineEdit::textChanged, this,
            [this] { MarkField(m_pForm->maxConnectionEdit, kLimitLow, kLimitHigh); });
    ShowFields();
    m_service.m_hNetworkPageWnd.Set(&m_target);
    for (QPushButton* button : {m_pForm->startButton, m_pForm->stopButton, m_pForm->defaultButton,
                                m_pForm->setPasswordButton, m_pForm->killClientButton, m_pForm->killAllButton})
        StyleButton(button);
    SetUpClientList();
    ShowRunning(m_service.IsRunning());
    FillClientList();
    ShowMqttState();

    connect(m_pForm->startButton, &QPushButton::clicked, this, &CNetworkPage::OnStartService);
    connect(m_pForm->stopButton, &QPushButton::clicked, this, &CNetworkPage::OnStopService);
    connect(m_pForm->defaultButton, &QPushButton::clicked, this, &CNetworkPage::OnDefault);
    connect(m_pForm->setPasswordButton, &QPushButton::clicked, this, &CNetworkPage::OnSetPassword);
    connect(m_pForm->killClientButton, &QPushButton::clicked, this, &CNetworkPage::OnKillClient);
    connect(m_pForm->killAllButton, &QPushButton::clicked, this, &CNetworkPage::OnKillAllClients);
    connect(m_pForm->portEdit, &QLineEdit::editingFinished, this, &CNetworkPage::OnFieldEdited);
    connect(m_pForm->maxConnectionEdit, &QLineEdit::editingFinished, this, &CNetworkPage::OnFieldEdited);
}

CNetworkPage::~CNetworkPage()
{
    m_service.m_hNetworkPageWnd.Set(nullptr);
    // The edits outlive this object's own part (the widget base deletes them), and a focus change
    // on the way must not reach a page that is gone.
    m_pForm->portEdit->disconnect(this);
    m_pForm->maxConnectionEdit->disconnect(this);
}

void CNetworkPage::ShowFields()
{
    m_pForm->portEdit->setText(QString::number(m_nPort));
    m_pForm->maxConnectionEdit->setText(QString::number(m_nMaxConnection));
    m_pForm->passwordEdit->setText(ToQt(m_strPassword));
    m_pForm->confirmEdit->setText(ToQt(m_strConfirm));
}

void CNetworkPage::OnFieldEdited()
{
    // Port and limit cannot change under a running service (their edits are disabled then).
    if (m_service.IsRunning())
        return;
    int32_t port = 0;
    int32_t limit = 0;
    bool changed = false;
    if (ReadInteger(m_pForm->portEdit, kPortLow, kPortHigh, port) && port != m_service.GetPort()) {
        m_nPort = port;
        m_service.SetPort(port);
        changed = true;
    }
    if (ReadInteger(m_pForm->maxConnectionEdit, kLimitLow, kLimitHigh, limit) &&
        limit != m_service.m_nMaxConnection.load()) {
        m_nMaxConnection = limit;
        m_service.m_nMaxConnection = limit;
        changed = true;
    }
    if (changed)
        WriteSettingsNow(m_service, this);
}

void CNetworkPage::MarkField(QLineEdit* edit, int32_t low, int32_t high)
{
    qlonglong number = 0;
    const QString message = CheckInteger(edit->text(), low, high, number);
    const bool invalid = !message.isEmpty();
    if (edit->property(kInvalidProperty).toBool() == invalid && edit->toolTip() == message)
        return;
    edit->setProperty(kInvalidProperty, invalid);
    edit->setToolTip(message);
    // The palette, not a style sheet: a sheet would change the edit's measures and so the window's.
    // An empty palette gives the inherited one back.
    QPalette palette;
    if (invalid)
        palette.setColor(QPalette::Base, QColor(255, 216, 216));
    edit->setPalette(palette);
}

bool CNetworkPage::CollectInteger(QLineEdit* edit, int32_t low, int32_t high, int32_t& value)
{
    qlonglong number = 0;
    const QString message = CheckInteger(edit->text(), low, high, number);
    if (!message.isEmpty()) {
        CModalSeam::MessageBox(this, message, QStringLiteral("Quorvelline"), QMessageBox::Warning);
        edit->setFocus();
        edit->selectAll();
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

bool CNetworkPage::CollectFields()
{
    if (!CollectInteger(m_pForm->portEdit, kPortLow, kPortHigh, m_nPort))
        return false;
    if (!CollectInteger(m_pForm->maxConnectionEdit, kLimitLow, kLimitHigh, m_nMaxConnection))
        return false;
    m_strPassword = FromQt(m_pForm->passwordEdit->text());
    m_strConfirm = FromQt(m_pForm->confirmEdit->text());
    return true;
}

void CNetworkPage::ShowRunning(bool running)
{
    m_pForm->startButton->setEnabled(!running);
    m_pForm->stopButton->setEnabled(running);
    for (QWidget* control :
         {static_cast<QWidget*>(m_pForm->portLabel), static_cast<QWidget*>(m_pForm->portEdit),
          static_cast<QWidget*>(m_pForm->defaultButton), static_cast<QWidget*>(m_pForm->maxConnectionLabel),
          static_cast<QWidget*>(m_pForm->maxConnectionEdit)})
        control->setEnabled(!running);
    m_pForm->statusLabel->setText(QString::fromLatin1(running ? kTextServerRunning : kTextServerStopped));
}

void CNetworkPage::ShowCount()
{
    m_pForm->countLabel->setText(QString::number(m_service.GetSessionCount()));
}

void CNetworkPage::SetUpClientList()
{
    QTreeWidget* list = m_pForm->clientList;
    list->setFont(SharedFont());
    list->setHeaderLabels({QString::fromLatin1(kTextColumnState), QString::fromLatin1(kTextColumnIp),
                           QString::fromLatin1(kTextColumnPort), QString::fromLatin1(kTextColumnSession),
                           QString::fromLatin1(kTextColumnSince), QString::fromLatin1(kTextColumnBlocks),
                           QString::fromLatin1(kTextColumnConnection), QString::fromLatin1(kTextColumnBooking)});
    // Every row as tall as the shared font needs: the style's own guess clipped the text.
    const QFontMetrics metrics(SharedFont());
    m_nRowHeight = metrics.height() + 6;
    list->setUniformRowHeights(true);
    // Wide enough for the header or for the widest value the column can show.
    const struct {
        int column;
        const char* widest;
    } widths[] = {
        {kColumnState, kTextClientRunning},     {kColumnIp, "255.255.255.255"},        {kColumnPort, "65535"},
        {kColumnSession, "4294967295"},         {kColumnSince, "2000/00/00 00:00:00"}, {kColumnBlocks, "99999999"},
        {kColumnConnection, "TLS: client-0000"}};
    for (const auto& width : widths) {
        const QString header = list->headerItem()->text(width.column);
        list->setColumnWidth(width.column, std::max(metrics.horizontalAdvance(QString::fromLatin1(width.widest)),
                                                    metrics.horizontalAdvance(header)) +
                                               16);
    }
    list->header()->setSectionsMovable(false);
    list->header()->setSectionResizeMode(QHeaderView::Interactive);
    list->header()->setStretchLastSection(true);
    list->setSortingEnabled(true);
    // The order they came in, until the operator sorts by another column.
    list->sortByColumn(kColumnSince, Qt::AscendingOrder);
}

void CNetworkPage::AddClientRow(int32_t index, const SessionDetail& detail)
{
    auto* row = new CClientRow;
    row->setText(kColumnState, QString::fromLatin1(kTextClientRunning));
    row->setText(kColumnIp, ToQt(detail.strAddress));
    row->setData(kColumnState, Qt::UserRole, QVariant::fromValue<quint32>(detail.nNumber));
    row->setSizeHint(kColumnState, QSize(0, m_nRowHeight));
    row->setData(kColumnPort, Qt::DisplayRole, QVariant::fromValue<uint>(detail.nPort));
    row->setData(kColumnSession, Qt::DisplayRole, QVariant::fromValue<uint>(detail.nNumber));
    const LocalTime& since = detail.connectedSince;
    row->setText(kColumnSince, ToQt(FormatLocalTime(since, "%Y/%m/%d %H:%M:%S")));
    // Opened within one second: the milliseconds keep them in order.
    row->setData(
        kColumnSince, kSortRole,
        QVariant::fromValue<qulonglong>(
            ((((static_cast<qulonglong>(since.year) * 13 + since.month) * 32 + since.day) * 24 + since.hour) * 3600 +
             since.minute * 60 + since.second) *
                1000 +
            since.millisecond));
    ShowClientFigures(*row, detail);
    // A long certificate name is cut at the column's edge; the tip shows all of it.
    row->setText(kColumnConnection, ConnectionText(detail));
    row->setToolTip(kColumnConnection, PlainTip(ConnectionText(detail)));
    // Addresses sort by their numbers, not as text.
    row->setData(kColumnIp, kSortRole, QVariant::fromValue<qulonglong>(AddressKey(detail.strAddress)));
    QTreeWidget* list = m_pForm->clientList;
    list->insertTopLevelItem(std::min(index, list->topLevelItemCount()), row);
}

void CNetworkPage::ShowClientFigures(QTreeWidgetItem& row, const SessionDetail& detail)
{
    const QVariant blocks = QVariant::fromValue<qulonglong>(detail.nBlocksSent);
    if (row.data(kColumnBlocks, Qt::DisplayRole) != blocks)
        row.setData(kColumnBlocks, Qt::DisplayRole, blocks);
    const QString booking = ToQt(detail.strBooking);
    if (row.text(kColumnBooking) != booking) {
        row.setText(kColumnBooking, booking);
        // A long booking is cut at the column's edge; the tip shows all of it.
        row.setToolTip(kColumnBooking, PlainTip(booking));
    }
}

void CNetworkPage::ShowMqttState()
{
    QLabel* label = m_pForm->mqttLabel;
    const bool configured = m_service.m_mqtt.Enabled();
    if (label->isHidden() == configured)
        label->setHidden(!configured);
    if (!configured)
        return;
    // Set only when it changed: a new text lays the page out again and drops a selection in it.
    const QString text = QString::fromLatin1(kTextMqttState).arg(ToQt(m_service.GetMqttState()));
    if (label->text() != text)
        label->setText(text);
}

void CNetworkPage::ShowTlsState(const std::vector<SessionDetail>* details)
{
    QString text;
    const uint16_t listening = m_service.GetTlsListeningPort();
    const int32_t port = listening != 0 ? listening : m_service.GetTlsPort();
    if (!m_service.m_strTlsError.empty()) {
        text = QString::fromLatin1(kTextTlsNotServed).arg(ToQt(m_service.m_strTlsError));
    } else if (port == 0) {
        text = QString::fromLatin1(kTextTlsOff);
    } else {
        std::vector<SessionDetail> snapshot;
        if (details == nullptr) {
            snapshot = m_service.GetSessionDetails();
            details = &snapshot;
        }
        int clients = 0;
        for (const SessionDetail& detail : *details)
            clients += detail.bTls ? 1 : 0;
        text = QString::fromLatin1(kTextTlsState)
                   .arg(port)
                   .arg(clients == 1 ? QString::fromLatin1(kTextTlsOneClient)
                                     : QString::fromLatin1(kTextTlsClients).arg(clients))
                   .arg(ToQt(m_service.GetTlsSubject()), UtcText(m_service.GetTlsNotAfter()));
        if (!m_service.HasPlainListener())
            text += QString::fromLatin1(kTextTlsOnly);
    }
    // Set only when it changed: a new text lays the page out again and drops a selection in it.
    if (m_pForm->tlsLabel->text() != text)
        m_pForm->tlsLabel->setText(text);
}

void CNetworkPage::RefreshStatus()
{
    ShowMqttState();
    QTreeWidget* list = m_pForm->clientList;
    if (list->topLevelItemCount() == 0) {
        ShowTlsState(nullptr);
        return;
    }
    const std::vector<SessionDetail> snapshot = m_service.GetSessionDetails();
    ShowTlsState(&snapshot);
    std::unordered_map<uint32_t, SessionDetail> details;
    for (const SessionDetail& detail : snapshot)
        details.emplace(detail.nNumber, detail);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = list->topLevelItem(i);
        const auto found = details.find(row->data(kColumnState, Qt::UserRole).value<quint32>());
        if (found != details.end())
            ShowClientFigures(*row, found->second);
    }
}

// From one snapshot of the sessions: the window's thread never holds the session lock, which the
// sources and the senders take many times a second.
void CNetworkPage::FillClientList()
{
    ShowCount();
    const std::vector<SessionDetail> details = m_service.GetSessionDetails();
    ShowTlsState(&details);
    for (std::size_t i = 0; i < details.size(); ++i) {
        if (details[i].bStreaming)
            AddClientRow(static_cast<int32_t>(i), details[i]);
    }
}

void CNetworkPage::OnSessionOpened(uint32_t number)
{
    ShowCount();
    const std::vector<SessionDetail> details = m_service.GetSessionDetails();
    ShowTlsState(&details);
    for (std::size_t i = 0; i < details.size(); ++i) {
        if (details[i].nNumber == number) {
            AddClientRow(static_cast<int32_t>(i), details[i]);
            return;
        }
    }
}

void CNetworkPage::OnSessionClosed(uint32_t number)
{
    QTreeWidget* list = m_pForm->clientList;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = list->topLevelItem(i);
        if (row->data(0, Qt::UserRole).value<quint32>() == number) {
            // The list would move the selection to the next client, where a second click of Kill
            // Client would drop that one too.
            if (list->currentItem() == row)
                ClearSelection();
            delete list->takeTopLevelItem(i);
            break;
        }
    }
    ShowCount();
    ShowTlsState(nullptr);
}

void CNetworkPage::OnSessionsCleared()
{
    m_pForm->clientList->clear();
    ShowCount();
    ShowTlsState(nullptr);
}

bool CNetworkPage::event(QEvent* event)
{
    if (event->type() != CPostedMessageEvent::kType)
        return CTabPageEx::event(event);
    auto* posted = static_cast<CPostedMessageEvent*>(event);
    const auto number = static_cast<uint32_t>(posted->WParam());
    switch (posted->Message()) {
    case WM_SESSION_OPENED:
        OnSessionOpened(number);
        break;
    case WM_SESSION_CLOSED:
        OnSessionClosed(number);
        break;
    case WM_SESSIONS_CLEARED:
        OnSessionsCleared();
        break;
    default:
        break;
    }
    return true;
}

void CNetworkPage::OnStartService()
{
    if (!CollectFields())
        return;
    m_service.SetPort(m_nPort);
    m_service.m_nMaxConnection = m_nMaxConnection;
    // Kept whether or not the port opens, as the page keeps showing them.
    WriteSettingsNow(m_service, this);
    if (m_service.StartService()) {
        ShowRunning(true);
        return;
    }
    char text[160];
    std::snprintf(text, sizeof text, kTextStartFailed, static_cast<int>(m_service.GetPort()));
    CModalSeam::MessageBox(this, QString::fromLatin1(text), QString::fromLatin1(kTextError), QMessageBox::Critical);
}

int CNetworkPage::ConnectedClients()
{
    int connected = 0;
    for (const SessionDetail& detail : m_service.GetSessionDetails())
        connected += detail.bStreaming ? 1 : 0;
    return connected;
}

void CNetworkPage::OnStopService()
{
    if (!CollectFields())
        return;
    // Stopping drops every subscriber, as ending the program does: asked the same way.
    if (const int clients = ConnectedClients(); clients > 0) {
        const QString text =
            clients == 1 ? QString::fromLatin1(kTextStopOneClient) : QString::fromLatin1(kTextStopClients).arg(clients);
        if (!CModalSeam::Ask(this, text, QString::fromLatin1(kTextWarning)))
            return;
    }
    m_service.StopService();
    ShowRunning(false);
}

void CNetworkPage::OnDefault()
{
    m_pForm->portEdit->setText(QString::fromLatin1(kTextDefaultPort));
}

void CNetworkPage::OnSetPassword()
{
    if (!CollectFields())
        return;
    if (m_strPassword != m_strConfirm) {
        CModalSeam::MessageBox(this, QString::fromLatin1(kTextPasswordNotConfirmed), QString::fromLatin1(kTextError),
                               QMessageBox::Critical);
        return;
    }
    if (!IsStorable(m_strPassword)) {
        CModalSeam::MessageBox(this, QString::fromLatin1(kTextPasswordNotStorable), QString::fromLatin1(kTextError),
                               QMessageBox::Critical);
        return;
    }
    m_service.m_strPassword = m_strPassword;
    WriteSettingsNow(m_service, this);
}

void CNetworkPage::OnEnterInField(QLineEdit* edit)
{
    if (edit == m_pForm->portEdit || edit == m_pForm->maxConnectionEdit)
        OnFieldEdited();
    else if (edit == m_pForm->passwordEdit || edit == m_pForm->confirmEdit)
        OnSetPassword();
}

void CNetworkPage::OnKillClient()
{
    QTreeWidgetItem* row = m_pForm->clientList->currentItem();
    if (row == nullptr || !row->isSelected()) {
        CModalSeam::MessageBox(this, QString::fromLatin1(kTextSelectClient), QStringLiteral("Quorvelline"),
                               QMessageBox::Information);
        return;
    }
    const auto number = row->data(0, Qt::UserRole).value<quint32>();
    // Nothing stays selected: the next click must name its client anew.
    ClearSelection();
    m_service.KillSession(number);
}

void CNetworkPage::ClearSelection()
{
    QTreeWidget* list = m_pForm->clientList;
    list->clearSelection();
    list->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void CNetworkPage::OnKillAllClients()
{
    m_service.KillAllSessions();
}

void CNetworkPage::OnCancel()
{
    m_nPort = m_service.GetPort();
    m_nMaxConnection = m_service.m_nMaxConnection.load();
    ShowFields();
    CTabPageEx::OnCancel();
}

}  // namespace qv
