<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>TRelayLogView</name>
    <message>
        <source>фильтр: метод, путь, статус, вид</source>
        <translation>filter: method, path, status, kind</translation>
    </message>
    <message>
        <source>Показывать только строки, в методе, пути, статусе или виде которых есть каждое слово (Ctrl+F).</source>
        <translation>Show only the rows whose method, path, status or kind holds every word (Ctrl+F).</translation>
    </message>
    <message>
        <source>время</source>
        <translation>time</translation>
    </message>
    <message>
        <source>адрес</source>
        <translation>address</translation>
    </message>
    <message>
        <source>метод</source>
        <translation>method</translation>
    </message>
    <message>
        <source>путь</source>
        <translation>path</translation>
    </message>
    <message>
        <source>режим</source>
        <translation>mode</translation>
    </message>
    <message>
        <source>статус</source>
        <translation>status</translation>
    </message>
    <message>
        <source>байт</source>
        <translation>bytes</translation>
    </message>
    <message>
        <source>мс</source>
        <translation>ms</translation>
    </message>
    <message>
        <source>причина</source>
        <translation>reason</translation>
    </message>
    <message>
        <source>Выберите строку, чтобы увидеть запрос, отправленный цели, и заголовок её ответа.</source>
        <translation>Choose a row to see the request sent to the target and the head of its answer.</translation>
    </message>
    <message>
        <source>ретрансляция</source>
        <translation>relayed</translation>
    </message>
    <message>
        <source>информация</source>
        <translation>information</translation>
    </message>
    <message>
        <source>отказ</source>
        <translation>refused</translation>
    </message>
    <message>
        <source>сбой</source>
        <translation>failure</translation>
    </message>
    <message>
        <source>новая личность</source>
        <translation>new identity</translation>
    </message>
    <message>
        <source>выполняется</source>
        <translation>under way</translation>
    </message>
    <message>
        <source>журнал</source>
        <translation>log</translation>
    </message>
    <message>
        <source>Запрос ещё выполняется.</source>
        <translation>The request is still under way.</translation>
    </message>
    <message>
        <source>Цели ничего не отправлено.</source>
        <translation>Nothing was sent to the target.</translation>
    </message>
    <message>
        <source>Запрос, отправленный цели:</source>
        <translation>The request sent to the target:</translation>
    </message>
    <message>
        <source>Ответ цели не пришёл.</source>
        <translation>No answer came from the target.</translation>
    </message>
    <message>
        <source>Заголовок ответа цели:</source>
        <translation>The head of the target&apos;s answer:</translation>
    </message>
</context>
<context>
    <name>TRelayWindow</name>
    <message>
        <source>Пример веб-сервера анонимайзера</source>
        <translation>Anonymizer web server example</translation>
    </message>
    <message>
        <source>Ostrel 1.0 — ретранслятор HTTP-запросов на C++20</source>
        <translation>Ostrel 1.0 — an HTTP request relay in C++20</translation>
    </message>
    <message>
        <source> Настройки socks-прокси: </source>
        <translation> SOCKS proxy settings: </translation>
    </message>
    <message>
        <source>&amp;вариант прокси:</source>
        <translation>proxy &amp;type:</translation>
    </message>
    <message>
        <source>НЕТ</source>
        <translation>NONE</translation>
    </message>
    <message>
        <source>socks 4</source>
        <translation>socks 4</translation>
    </message>
    <message>
        <source>socks 4a</source>
        <translation>socks 4a</translation>
    </message>
    <message>
        <source>socks 5</source>
        <translation>socks 5</translation>
    </message>
    <message>
        <source>&amp;ip/host прокси:</source>
        <translation>proxy ip/&amp;host:</translation>
    </message>
    <message>
        <source>по&amp;рт прокси:</source>
        <translation>proxy &amp;port:</translation>
    </message>
    <message>
        <source>нужна &amp;авторизация:</source>
        <translation>needs &amp;authentication:</translation>
    </message>
    <message>
        <source>&amp;логин:</source>
        <translation>user &amp;name:</translation>
    </message>
    <message>
        <source>&amp;пароль:</source>
        <translation>pass&amp;word:</translation>
    </message>
    <message>
        <source> Настройки веб-сервера: </source>
        <translation> Web server settings: </translation>
    </message>
    <message>
        <source>&amp;заменить host и port на:</source>
        <translation>&amp;replace host and port with:</translation>
    </message>
    <message>
        <source>отправляемый &amp;useragent:</source>
        <translation>&amp;User-Agent sent:</translation>
    </message>
    <message>
        <source>файл &amp;центров сертификации:</source>
        <translation>certi&amp;ficate authorities file:</translation>
    </message>
    <message>
        <source>в&amp;ыбрать…</source>
        <translation>ch&amp;oose…</translation>
    </message>
    <message>
        <source>запу&amp;стить веб-сервер на порту:</source>
        <translation>&amp;start the web server on port:</translation>
    </message>
    <message>
        <source>О программе (F1)</source>
        <translation>About (F1)</translation>
    </message>
    <message>
        <source>о&amp;дновременных запросов к цели:</source>
        <translation>parallel re&amp;quests to the target:</translation>
    </message>
    <message>
        <source>не выпускать &amp;браузер с ретранслятора</source>
        <translation>&amp;keep the browser on the relay</translation>
    </message>
    <message>
        <source>хост цели</source>
        <translation>target host</translation>
    </message>
    <message>
        <source>порт цели</source>
        <translation>target port</translation>
    </message>
    <message>
        <source>порт веб-сервера</source>
        <translation>web server port</translation>
    </message>
    <message>
        <source>состояние веб-сервера</source>
        <translation>web server state</translation>
    </message>
    <message>
        <source>адрес ретранслятора</source>
        <translation>relay address</translation>
    </message>
    <message>
        <source>разделитель</source>
        <translation>separator</translation>
    </message>
    <message>
        <source> Журнал запросов: </source>
        <translation> Request log: </translation>
    </message>
    <message>
        <source>&amp;новая личность</source>
        <translation>new &amp;identity</translation>
    </message>
    <message>
        <source>&amp;копировать</source>
        <translation>&amp;copy</translation>
    </message>
    <message>
        <source>Файл центров сертификации</source>
        <translation>Certificate authorities file</translation>
    </message>
    <message>
        <source>Сертификаты PEM (*.pem *.crt);;Все файлы (*)</source>
        <translation>PEM certificates (*.pem *.crt);;All files (*)</translation>
    </message>
    <message>
        <source>веб-сервер остановлен</source>
        <translation>web server stopped</translation>
    </message>
    <message>
        <source>веб-сервер слушает: %1</source>
        <translation>web server listening: %1</translation>
    </message>
    <message>
        <source>Хост цели пуст.</source>
        <translation>The target host is empty.</translation>
    </message>
    <message>
        <source>Хост цели «%1» — не хост, http://хост или https://хост: порт пишется в поле порта цели, не в поле хоста.</source>
        <translation>The target host &quot;%1&quot; is not a host, http://host or https://host: the port goes in the target port field, not in the host field.</translation>
    </message>
    <message>
        <source>Порт цели «%1» — не число от 1 до 65535.</source>
        <translation>The target port &quot;%1&quot; is not a number from 1 to 65535.</translation>
    </message>
    <message>
        <source>Порт веб-сервера «%1» — не число от 1 до 65535.</source>
        <translation>The web server port &quot;%1&quot; is not a number from 1 to 65535.</translation>
    </message>
    <message>
        <source>Файла центров сертификации «%1» нет.</source>
        <translation>The certificate authorities file &quot;%1&quot; does not exist.</translation>
    </message>
    <message>
        <source>Файл центров сертификации «%1» нельзя прочитать.</source>
        <translation>The certificate authorities file &quot;%1&quot; cannot be read.</translation>
    </message>
    <message>
        <source>Порт прокси «%1» — не число от 1 до 65535.</source>
        <translation>The proxy port &quot;%1&quot; is not a number from 1 to 65535.</translation>
    </message>
    <message>
        <source>PEM-файл удостоверяющих центров, к которым должен вести сертификат цели https (--ca-file); пусто — хранилище системы.</source>
        <translation>PEM file of the certificate authorities that an https target&apos;s certificate must lead to (--ca-file); empty: the system&apos;s trust store.</translation>
    </message>
    <message>
        <source>О программе</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Хост цели: www.example.com или http://www.example.com — без шифрования, https://www.example.com — по TLS (обычно с портом 443).</source>
        <translation>Target host: www.example.com or http://www.example.com in the clear, https://www.example.com over TLS (usually with port 443).</translation>
    </message>
    <message>
        <source>Сколько запросов браузера выполняются одновременно, каждый по своему соединению с целью (от 1 до 64).</source>
        <translation>How many browser requests are fetched at once, each over its own connection to the target (1 to 64).</translation>
    </message>
    <message>
        <source>Ссылки страниц цели ведут на ретранслятор, и браузер не уходит с него на сайт напрямую.</source>
        <translation>Links of the target&apos;s pages lead to the relay, so the browser never leaves it for the site directly.</translation>
    </message>
    <message>
        <source>Забыть cookie цели и закрыть все соединения с ней: следующий запрос придёт от нового посетителя.</source>
        <translation>Forget the target&apos;s cookies and close every connection to it: the next request comes from a new visitor.</translation>
    </message>
    <message>
        <source>запросы браузера</source>
        <translation>browser requests</translation>
    </message>
    <message>
        <source>&amp;открыть</source>
        <translation>op&amp;en</translation>
    </message>
    <message>
        <source>Открыть адрес ретранслятора в браузере.</source>
        <translation>Open the relay&apos;s address in the browser.</translation>
    </message>
    <message>
        <source>Скопировать адрес ретранслятора в буфер обмена.</source>
        <translation>Copy the relay&apos;s address to the clipboard.</translation>
    </message>
    <message>
        <source>&amp;файл настроек</source>
        <translation>settings fi&amp;le</translation>
    </message>
    <message>
        <source>&amp;открыть настройки…</source>
        <translation>&amp;Open settings…</translation>
    </message>
    <message>
        <source>&amp;сохранить настройки…</source>
        <translation>&amp;Save settings…</translation>
    </message>
    <message>
        <source>Настройки открываются, когда веб-сервер остановлен.</source>
        <translation>Settings are opened while the web server is stopped.</translation>
    </message>
    <message>
        <source>Открыть настройки</source>
        <translation>Open settings</translation>
    </message>
    <message>
        <source>Настройки (*.conf);;Все файлы (*)</source>
        <translation>Settings (*.conf);;All files (*)</translation>
    </message>
    <message>
        <source>Файл настроек</source>
        <translation>Settings file</translation>
    </message>
    <message>
        <source>Сохранить настройки</source>
        <translation>Save settings</translation>
    </message>
    <message>
        <source>журнал с фильтром</source>
        <translation>log with filter</translation>
    </message>
    <message>
        <source>фильтр журнала</source>
        <translation>log filter</translation>
    </message>
    <message>
        <source>граница журнала и подробностей</source>
        <translation>border of the log and the details</translation>
    </message>
    <message>
        <source>подробности запроса</source>
        <translation>request details</translation>
    </message>
    <message>
        <source>сервер остановлен</source>
        <translation>server stopped</translation>
    </message>
    <message>
        <source>прива&amp;тный браузер</source>
        <translation>pri&amp;vate browser</translation>
    </message>
    <message>
        <source>Открыть приватный браузер: новый профиль в памяти, ретранслятор — его единственный прокси; новая личность открывает его заново с чистым профилем.</source>
        <translation>Open a private browser: a new profile held in memory, the relay its only proxy; a new identity opens it again with a clean profile.</translation>
    </message>
    <message>
        <source>Приватный браузер</source>
        <translation>Private browser</translation>
    </message>
    <message>
        <source>Не найден ни Chromium, ни Firefox.</source>
        <translation>Neither Chromium nor Firefox is installed.</translation>
    </message>
</context>
</TS>
