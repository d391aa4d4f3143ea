#include "test_support/chinook_fixture.hpp"

#include <cctype>

namespace test_support {

const std::vector<std::string>& chinook_statements() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> s = {
        "CREATE TABLE Artist (ArtistId INTEGER PRIMARY KEY, Name VARCHAR(120))",
        "CREATE TABLE Album (AlbumId INTEGER PRIMARY KEY, Title VARCHAR(160) NOT NULL, "
        "ArtistId INTEGER NOT NULL REFERENCES Artist (ArtistId))",
        "CREATE TABLE Genre (GenreId INTEGER PRIMARY KEY, Name VARCHAR(120))",
        "CREATE TABLE Track (TrackId INTEGER PRIMARY KEY, Name VARCHAR(200) NOT NULL, "
        "AlbumId INTEGER REFERENCES Album (AlbumId), GenreId INTEGER REFERENCES Genre (GenreId), "
        "Composer VARCHAR(220), Milliseconds INTEGER NOT NULL, UnitPrice NUMERIC(10,2) NOT NULL)",
        "CREATE TABLE Customer (CustomerId INTEGER PRIMARY KEY, FirstName VARCHAR(40) NOT NULL, "
        "LastName VARCHAR(20) NOT NULL, Country VARCHAR(40))",
        "CREATE TABLE Invoice (InvoiceId INTEGER PRIMARY KEY, CustomerId INTEGER NOT NULL "
        "REFERENCES Customer (CustomerId), BillingCountry VARCHAR(40), Total NUMERIC(10,2) NOT "
        "NULL)",
        "INSERT INTO Artist VALUES (1, 'AC/DC'), (2, 'Accept'), (3, 'Aerosmith'), "
        "(4, 'Alanis Morissette'), (5, 'Audioslave'), (6, 'Led Zeppelin')",
        "INSERT INTO Album VALUES (1, 'For Those About To Rock We Salute You', 1), "
        "(2, 'Balls to the Wall', 2), (3, 'Restless and Wild', 2), (4, 'Let There Be Rock', 1), "
        "(5, 'Big Ones', 3), (6, 'Jagged Little Pill', 4), (7, 'Audioslave', 5), "
        "(8, 'Houses of the Holy', 6)",
        "INSERT INTO Genre VALUES (1, 'Rock'), (2, 'Jazz'), (3, 'Metal'), "
        "(4, 'Alternative & Punk'), (5, 'Blues')",
        "INSERT INTO Customer VALUES (1, 'Luis', 'Goncalves', 'Brazil'), "
        "(2, 'Leonie', 'Kohler', 'Germany'), (3, 'Francois', 'Tremblay', 'Canada'), "
        "(4, 'Bjorn', 'Hansen', 'Norway'), (5, 'Eduardo', 'Martins', 'Brazil'), "
        "(6, 'Alexandre', 'Rocha', 'Brazil'), (7, 'Frank', 'Harris', 'USA')",
        "INSERT INTO Invoice VALUES (1, 2, 'Germany', 1.98), (2, 4, 'Norway', 3.96), "
        "(3, 1, 'Brazil', 5.94), (4, 5, 'Brazil', 8.91), (5, 7, 'USA', 13.86), "
        "(6, 2, 'Germany', 0.99), (7, 6, 'Brazil', 1.98), (8, 3, 'Canada', 3.96)",
    };
    // Thirty tracks: enough that a query cut at twenty rows loses some.
    const char* const names[] = {"For Those About To Rock",
                                 "Put The Finger On You",
                                 "Lets Get It Up",
                                 "Inject The Venom",
                                 "Snowballed",
                                 "Balls to the Wall",
                                 "Fast As a Shark",
                                 "Restless and Wild",
                                 "Princess of the Dawn",
                                 "Go Down",
                                 "Dog Eat Dog",
                                 "Let There Be Rock",
                                 "Bad Boy Boogie",
                                 "Walk On Water",
                                 "Love In An Elevator",
                                 "Rag Doll",
                                 "All I Really Want",
                                 "You Oughta Know",
                                 "Perfect",
                                 "Hand In My Pocket",
                                 "Cochise",
                                 "Show Me How to Live",
                                 "Gasoline",
                                 "What You Are",
                                 "The Song Remains the Same",
                                 "The Rain Song",
                                 "Over the Hills",
                                 "The Crunge",
                                 "Dancing Days",
                                 "The Ocean"};
    const int albums[] = {1, 1, 1, 1, 1, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5,
                          5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8};
    const int genres[] = {1, 1, 1, 1, 1, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1,
                          1, 4, 4, 4, 4, 4, 4, 4, 4, 1, 1, 1, 5, 1, 1};
    std::string insert = "INSERT INTO Track VALUES ";
    for (int i = 0; i < 30; ++i) {
      std::string composer;
      if (albums[i] == 1 || albums[i] == 4)
        composer = "'Angus Young, Malcolm Young, Brian Johnson'";
      else if (albums[i] == 6)
        composer = "'Alanis Morissette & Glenn Ballard'";
      else if (albums[i] == 8)
        composer = "'Jimmy Page, Robert Plant'";
      else
        composer = "NULL";
      const int ms = 180000 + ((i * 37) % 29) * 7919;
      const char* price = albums[i] == 7 ? "1.29" : "0.99";
      if (i) insert += ", ";
      insert += "(" + std::to_string(i + 1) + ", '" + names[i] + "', " + std::to_string(albums[i]) +
                ", " + std::to_string(genres[i]) + ", " + composer + ", " + std::to_string(ms) +
                ", " + price + ")";
    }
    s.push_back(insert);
    return s;
  }();
  return statements;
}

const std::vector<ChinookQuestion>& chinook_questions() {
  static const std::vector<ChinookQuestion> questions = {
      {"How many albums are there?", "SELECT COUNT(*) FROM {Album}", "", 0},
      {"Which albums did AC/DC release?",
       "SELECT {Album}.{Title} FROM {Album} JOIN {Artist} ON {Artist}.{ArtistId} = "
       "{Album}.{ArtistId} WHERE {Artist}.{Name} = 'AC/DC' ORDER BY {Album}.{Title}",
       "SELECT {Album}.{Title} FROM {Album} JOIN {Artist} ON {Artist}.{ArtistId} = "
       "{Album}.{ArtistId} WHERE {Artist}.{Title} = 'AC/DC' ORDER BY {Album}.{Title}",
       0},
      {"Which genres are there?", "SELECT {Name} FROM {Genre} ORDER BY {Name}", "", 0},
      {"How many tracks does each genre have?",
       "SELECT g.{Name}, COUNT(*) AS tracks FROM {Genre} g JOIN {Track} t ON t.{GenreId} = "
       "g.{GenreId} GROUP BY g.{Name} ORDER BY g.{Name}",
       "", 0},
      {"Which customers live in Brazil?",
       "SELECT {FirstName}, {LastName} FROM {Customer} WHERE {Country} = 'Brazil' ORDER BY "
       "{LastName}",
       "", 0},
      {"What is the total of all invoices?", "SELECT SUM({Total}) FROM {Invoice}", "", 0},
      {"Name the five longest tracks.",
       "SELECT {Name} FROM {Track} ORDER BY {Milliseconds} DESC, {Name}", "", 5},
      {"Which artists have more than one album?",
       "SELECT ar.{Name} FROM {Artist} ar JOIN {Album} al ON al.{ArtistId} = ar.{ArtistId} "
       "GROUP BY ar.{Name} HAVING COUNT(*) > 1 ORDER BY ar.{Name}",
       "SELECT ar.{Name} FROM {Artist} ar JOIN {Album} al ON al.{ArtistRef} = ar.{ArtistId} "
       "GROUP BY ar.{Name} HAVING COUNT(*) > 1 ORDER BY ar.{Name}",
       0},
      {"Which tracks did Angus Young write?",
       "SELECT {Name} FROM {Track} WHERE {Composer} LIKE '%Angus Young%' ORDER BY {TrackId}", "",
       0},
      {"What does a track cost on average in each genre?",
       "SELECT g.{Name}, AVG(t.{UnitPrice}) AS price FROM {Track} t JOIN {Genre} g ON g.{GenreId} "
       "= t.{GenreId} GROUP BY g.{Name} ORDER BY g.{Name}",
       "SELECT g.{Name}, AVG(t.{Price}) AS price FROM {Track} t JOIN {Genre} g ON g.{GenreId} = "
       "t.{GenreId} GROUP BY g.{Name} ORDER BY g.{Name}",
       0},
  };
  return questions;
}

std::string render_names(const std::string& sql, NameStyle style, int limit, bool top) {
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '{') {
      out += sql[i];
      continue;
    }
    const std::size_t close = sql.find('}', i);
    std::string name = sql.substr(i + 1, close - i - 1);
    switch (style) {
      case NameStyle::plain:
        out += name;
        break;
      case NameStyle::double_quoted:
        out += "\"" + name + "\"";
        break;
      case NameStyle::backticks:
        out += "`" + name + "`";
        break;
      case NameStyle::lower_case:
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += name;
        break;
    }
    i = close;
  }
  if (limit > 0) {
    if (top) {
      out.insert(std::string("SELECT ").size(), "TOP " + std::to_string(limit) + " ");
    } else {
      out += " LIMIT " + std::to_string(limit);
    }
  }
  return out;
}

}  // namespace test_support
