// The first-sight run of lexical_bench on Lucene 8 (Debian's liblucene8-java),
// for setting the engine's figures beside a peer's: the same documents
// (wordnet.jsonl of scripts/wordnet.sh), the same queries (a first-sight file:
// the words' tiers, a tab, the words), per word a SHOULD over the title with
// weight 2 and the body with weight 1, BM25, no query cache, top 10; each
// query once through a freshly opened DirectoryReader, timed by the thread's
// CPU time. Run by hand (bench/peers/README.md); nothing else needs Java.
//
//   java -cp CLASSPATH LuceneFirstSight INDEX_DIR WORDNET_JSONL QUERIES [ORDER...] [--out PREFIX]
//
// INDEX_DIR is made from WORDNET_JSONL when it holds no index (one segment,
// like the engine's). ORDER is "given" or "reversed" (default: both, given
// first); each is a phase with a reader of its own, after a warm-up of the
// JIT on a reader that is closed before the phases.
import java.io.BufferedReader;
import java.io.IOException;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

import org.apache.lucene.analysis.core.SimpleAnalyzer;
import org.apache.lucene.document.Document;
import org.apache.lucene.document.Field;
import org.apache.lucene.document.StoredField;
import org.apache.lucene.document.TextField;
import org.apache.lucene.index.DirectoryReader;
import org.apache.lucene.index.IndexWriter;
import org.apache.lucene.index.IndexWriterConfig;
import org.apache.lucene.index.Term;
import org.apache.lucene.search.BooleanClause;
import org.apache.lucene.search.BooleanQuery;
import org.apache.lucene.search.BoostQuery;
import org.apache.lucene.search.IndexSearcher;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.TermQuery;
import org.apache.lucene.search.TopDocs;
import org.apache.lucene.search.similarities.BM25Similarity;
import org.apache.lucene.store.Directory;
import org.apache.lucene.store.FSDirectory;

public final class LuceneFirstSight {
  private static final ThreadMXBean CPU = ManagementFactory.getThreadMXBean();

  public static void main(String[] args) throws IOException {
    List<String> orders = new ArrayList<>();
    String out = null;
    List<String> positional = new ArrayList<>();
    for (int i = 0; i < args.length; i++) {
      if (args[i].equals("--out") && i + 1 < args.length) {
        out = args[++i];
      } else if (args[i].equals("given") || args[i].equals("reversed")) {
        orders.add(args[i]);
      } else {
        positional.add(args[i]);
      }
    }
    if (positional.size() != 3) {
      System.err.println("usage: LuceneFirstSight INDEX_DIR WORDNET_JSONL QUERIES [given|reversed]... [--out PREFIX]");
      System.exit(2);
    }
    if (orders.isEmpty()) orders = List.of("given", "reversed");
    Path indexDir = Paths.get(positional.get(0));
    try (Directory dir = FSDirectory.open(indexDir)) {
      if (!DirectoryReader.indexExists(dir)) index(dir, Paths.get(positional.get(1)));
      List<String> tiers = new ArrayList<>();
      List<Query> queries = new ArrayList<>();
      List<String> texts = new ArrayList<>();
      for (String line : Files.readAllLines(Paths.get(positional.get(2)), StandardCharsets.UTF_8)) {
        int tab = line.indexOf('\t');
        if (tab < 0) throw new IOException("a line without its tiers: " + line);
        tiers.add(line.substring(0, tab));
        texts.add(line.substring(tab + 1));
        queries.add(query(line.substring(tab + 1).trim().split("\\s+")));
      }
      // The JIT warmed on a reader of its own, closed before the phases.
      try (DirectoryReader reader = DirectoryReader.open(dir)) {
        IndexSearcher searcher = searcher(reader);
        for (int pass = 0; pass < 3; pass++) {
          for (Query q : queries) searcher.search(q, 10);
        }
      }
      for (String order : orders) {
        boolean reversed = order.equals("reversed");
        double[] micros = new double[queries.size()];
        long openStart = CPU.getCurrentThreadCpuTime();
        double openMicros;
        double firstMicros = 0;
        try (DirectoryReader reader = DirectoryReader.open(dir)) {
          IndexSearcher searcher = searcher(reader);
          openMicros = (CPU.getCurrentThreadCpuTime() - openStart) / 1e3;
          long hits = 0;
          for (int k = 0; k < queries.size(); k++) {
            int i = reversed ? queries.size() - 1 - k : k;
            long start = CPU.getCurrentThreadCpuTime();
            TopDocs top = searcher.search(queries.get(i), 10);
            micros[i] = (CPU.getCurrentThreadCpuTime() - start) / 1e3;
            if (k == 0) firstMicros = micros[i];
            hits += top.scoreDocs.length;
          }
          if (hits == 0) throw new IOException("no query found anything");
        }
        report(order, tiers, texts, micros, openMicros, firstMicros);
        if (out != null) {
          try (PrintWriter w = new PrintWriter(Files.newBufferedWriter(Paths.get(out + "." + order)))) {
            for (int i = 0; i < micros.length; i++) w.println(tiers.get(i) + "\t" + micros[i]);
          }
        }
      }
    }
  }

  private static IndexSearcher searcher(DirectoryReader reader) {
    IndexSearcher s = new IndexSearcher(reader);
    s.setQueryCache(null);
    s.setSimilarity(new BM25Similarity());
    return s;
  }

  private static Query query(String[] words) {
    BooleanQuery.Builder top = new BooleanQuery.Builder();
    for (String w : words) {
      BooleanQuery.Builder word = new BooleanQuery.Builder();
      word.add(new BoostQuery(new TermQuery(new Term("title", w)), 2f), BooleanClause.Occur.SHOULD);
      word.add(new TermQuery(new Term("body", w)), BooleanClause.Occur.SHOULD);
      top.add(word.build(), BooleanClause.Occur.SHOULD);
    }
    return top.build();
  }

  // Lowercased and split on what is not a letter, as the engine's analyzer.
  private static void index(Directory dir, Path jsonl) throws IOException {
    IndexWriterConfig config = new IndexWriterConfig(new SimpleAnalyzer());
    config.setSimilarity(new BM25Similarity());
    config.setRAMBufferSizeMB(256);
    long n = 0;
    try (IndexWriter writer = new IndexWriter(dir, config);
         BufferedReader in = Files.newBufferedReader(jsonl, StandardCharsets.UTF_8)) {
      for (String line; (line = in.readLine()) != null; ) {
        Document d = new Document();
        d.add(new StoredField("id", Long.parseLong(numberAfter(line, "\"low\":"))));
        d.add(new TextField("title", stringAfter(line, "\"title\":"), Field.Store.NO));
        d.add(new TextField("body", stringAfter(line, "\"body\":"), Field.Store.NO));
        writer.addDocument(d);
        n++;
      }
      writer.forceMerge(1);
      writer.commit();
    }
    System.err.println("indexed " + n + " documents");
  }

  private static String numberAfter(String line, String key) throws IOException {
    int at = line.indexOf(key);
    if (at < 0) throw new IOException("no " + key + " in " + line);
    int from = at + key.length();
    int to = from;
    while (to < line.length() && Character.isDigit(line.charAt(to))) to++;
    return line.substring(from, to);
  }

  // The JSON string after key (the escapes scripts/wordnet.sh writes: \\ \" \t).
  private static String stringAfter(String line, String key) throws IOException {
    int at = line.indexOf(key);
    if (at < 0 || line.charAt(at + key.length()) != '"') throw new IOException("no " + key + " in " + line);
    StringBuilder s = new StringBuilder();
    for (int i = at + key.length() + 1; i < line.length(); i++) {
      char c = line.charAt(i);
      if (c == '"') return s.toString();
      if (c == '\\' && i + 1 < line.length()) {
        char e = line.charAt(++i);
        s.append(e == 't' ? '\t' : e == 'n' ? '\n' : e);
      } else {
        s.append(c);
      }
    }
    throw new IOException("unterminated string after " + key);
  }

  private static double[] summary(double[] v) {
    double[] s = v.clone();
    Arrays.sort(s);
    double sum = 0;
    for (double x : s) sum += x;
    return new double[] {pct(s, 0.50), pct(s, 0.90), pct(s, 0.99), sum / s.length};
  }

  private static double pct(double[] sorted, double p) {
    return sorted[Math.min(sorted.length - 1, (int) (p * sorted.length))];
  }

  private static void report(String order, List<String> tiers, List<String> texts, double[] micros,
                             double openMicros, double firstMicros) {
    System.out.printf("lucene first sight, %s order: open %.1f us cpu, first query %.1f us cpu%n", order, openMicros,
        firstMicros);
    System.out.println("  tiers queries p50 p90 p99 mean (thread CPU us)");
    Map<String, List<Double>> byTiers = new TreeMap<>();
    for (int i = 0; i < micros.length; i++) byTiers.computeIfAbsent(tiers.get(i), t -> new ArrayList<>()).add(micros[i]);
    for (Map.Entry<String, List<Double>> e : byTiers.entrySet()) {
      double[] v = e.getValue().stream().mapToDouble(Double::doubleValue).toArray();
      double[] s = summary(v);
      System.out.printf("  %-3s %5d %8.1f %8.1f %8.1f %8.1f%n", e.getKey(), v.length, s[0], s[1], s[2], s[3]);
    }
    double[] s = summary(micros);
    System.out.printf("  all %5d %8.1f %8.1f %8.1f %8.1f%n", micros.length, s[0], s[1], s[2], s[3]);
    Integer[] order2 = new Integer[micros.length];
    for (int i = 0; i < order2.length; i++) order2[i] = i;
    Arrays.sort(order2, Comparator.comparingDouble((Integer i) -> -micros[i]));
    for (int k = 0; k < Math.min(20, order2.length); k++) {
      int i = order2[k];
      System.out.printf("  line %d: %.1f us cpu; %s%n", i + 1, micros[i], texts.get(i));
    }
  }
}
